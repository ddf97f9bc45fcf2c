# Expected values of the reference cases with EFFECT statements
# (cases/effect_*/expected.csv), computed with R's survey package from each
# case's CSV data, the constructed columns built here independently:
# - effect_spline_bspline: a cubic B-spline with EQUAL(3) knots, its basis from
#   splines::splineDesign on the program's knot sequence (d boundary knots
#   just outside the data on each side, equally spaced ones beyond them, one
#   more knot at each end that the basis inside the data does not use); the
#   basis sums to 1, so its last column is aliased with the intercept and
#   written with estimate 0;
# - effect_multimember: a weighted multimember effect whose columns are the
#   member levels a, b, c, each the sum of the weights of the members at that
#   level (a blank member adds nothing).
#
#     Rscript tests/reference_cases/make_effect_expected.R          # rewrite expected.csv
#     Rscript tests/reference_cases/make_effect_expected.R --data   # first regenerate the data
#
# Covariance: vcov(svyglm) x (n - 1)/(n - rank); denominator df: clusters
# minus strata. Made with R 4.2 and survey 4.1.1.
suppressPackageStartupMessages({
  library(survey)
  library(splines)
})

script_dir <- local({
  arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(arg)) dirname(normalizePath(sub("^--file=", "", arg[1]))) else getwd()
})
cases_dir <- file.path(script_dir, "cases")
num <- function(v) sprintf("%.17g", v)
source(file.path(script_dir, "..", "support", "clustered_sample.R"))

# Strata 1..H, clusters numbered across strata, 3-6 observations each; x1 in
# 0-10, x2 about 50, two members m1, m2 in a, b, c (m2 blank now and then)
# with weights v1, v2.
gen <- function(clusters_per_stratum, seed) {
  clustered_sample(clusters_per_stratum, seed, 3:6, function(m) {
    ce <- rnorm(1, 0, 2)
    x1 <- round(runif(m, 0, 10), 2)
    x2 <- round(rnorm(m, 50, 10), 2)
    m1 <- sample(c("a", "b", "c"), m, replace = TRUE)
    m2 <- sample(c("a", "b", "c", ""), m, replace = TRUE, prob = c(0.3, 0.3, 0.3, 0.1))
    v1 <- round(runif(m, 0.5, 1.5), 2)
    v2 <- round(runif(m, 0.5, 1.5), 2)
    eff <- c(a = 2, b = -1, c = 0.5)
    mm <- v1 * eff[m1] + ifelse(m2 == "", 0, v2 * eff[ifelse(m2 == "", "a", m2)])
    y <- round(30 + 3 * sin(x1 / 2) + 0.1 * x2 + mm + ce + rnorm(m, 0, 1), 2)
    w <- rep(round(runif(1, 10, 60), 2), m)
    data.frame(x1 = x1, x2 = x2, m1 = m1, m2 = m2, v1 = v1, v2 = v2, w = w, y = y, stringsAsFactors = FALSE)
  })
}

data_file <- function(case, file) file.path(cases_dir, case, file)
if ("--data" %in% commandArgs(TRUE)) {
  write.csv(gen(c(4, 5, 4), 301), data_file("effect_spline_bspline", "splclus.csv"), row.names = FALSE, na = "")
  write.csv(gen(c(5, 4, 5), 302), data_file("effect_multimember", "mmclus.csv"), row.names = FALSE, na = "")
}
read_case <- function(case, file) {
  d <- read.csv(data_file(case, file), stringsAsFactors = FALSE, na.strings = "")
  d$m2[is.na(d$m2)] <- ""
  d
}

# Rows of expected.csv for a fit of y on the columns X (named as the program
# names its parameters; NA columns are the program's aliased ones).
rows_of <- function(d, X, aliased, tests) {
  des <- svydesign(ids = ~psu, strata = ~st, weights = ~w, data = cbind(d, X), nest = TRUE)
  names_r <- make.names(colnames(X))
  colnames(des$variables)[(ncol(d) + 1):(ncol(d) + ncol(X))] <- names_r
  formula <- as.formula(paste("y ~", paste(names_r, collapse = " + ")))
  fit <- svyglm(formula, des)
  b <- coef(fit)
  stopifnot(!any(is.na(b)))
  n <- nrow(d)
  k <- (n - 1) / (n - fit$rank)
  V <- vcov(fit) * k
  se <- sqrt(diag(V))
  ddf <- degf(des)
  out <- list()
  put <- function(table, key, column, value) {
    stopifnot(is.finite(value))
    out[[length(out) + 1]] <<- data.frame(table = table, key = key, column = column, value = num(value))
  }
  keys <- c("Intercept", colnames(X))
  for (i in seq_along(b)) {
    put("ParameterEstimates", keys[i], "Estimate", b[i])
    put("ParameterEstimates", keys[i], "StdErr", se[i])
    put("ParameterEstimates", keys[i], "tValue", b[i] / se[i])
    put("ParameterEstimates", keys[i], "Probt", 2 * pt(-abs(b[i] / se[i]), ddf))
  }
  for (a in aliased) put("ParameterEstimates", a, "Estimate", 0)
  wald <- function(idx) {
    F <- drop(t(b[idx]) %*% solve(V[idx, idx, drop = FALSE]) %*% b[idx]) / length(idx)
    c(F, length(idx), pf(F, length(idx), ddf, lower.tail = FALSE))
  }
  for (key in names(tests)) {
    w <- wald(tests[[key]])
    put("Effects", key, "FValue", w[1])
    put("Effects", key, "NumDF", w[2])
    put("Effects", key, "ProbF", w[3])
  }
  ls <- lm(formula, des$variables, weights = w)
  sse <- sum(d$w * residuals(ls)^2)
  sst <- sum(d$w * (d$y - weighted.mean(d$y, d$w))^2)
  put("FitStatistics", "7170", "Value", (sst - sse) / sst)
  put("FitStatistics", "7180", "Value", sqrt(n * sse / ((n - fit$rank) * sum(d$w))))
  put("FitStatistics", "1320", "Value", ddf)
  put("DataSummary", "8100", "Value", n)
  put("DataSummary", "8103", "Value", sum(d$w))
  do.call(rbind, out)
}

write_expected <- function(case, rows) write.csv(rows, data_file(case, "expected.csv"), row.names = FALSE, quote = FALSE)

# The program's knots of a B-spline of degree d with EQUAL(K) knots, from
# the data's range: d knots on the left (equally spaced below the minimum,
# the last of them just below it), K inside, d on the right (just above the
# maximum, then equally spaced above it).
bspline_knots <- function(x, d, K) {
  lo_eps <- 1.110223024625157e-13
  mn <- min(x); mx <- max(x)
  eps <- lo_eps; lo <- mn - eps
  while (!(lo < mn)) { eps <- eps * 10; lo <- mn - eps }
  eps <- lo_eps; hi <- mx + eps
  while (!(hi > mx)) { eps <- eps * 10; hi <- mx + eps }
  s <- (mx - mn) / (K + 1)
  left <- c(if (d > 1) mn - ((d - 1):1) * s, lo)
  right <- c(hi, if (d > 1) mx + (1:(d - 1)) * s)
  c(left, mn + (1:K) * s, right)
}

# ---- effect_spline_bspline -----------------------------------------------------------
local({
  case <- "effect_spline_bspline"
  d <- read_case(case, "splclus.csv")
  t <- bspline_knots(d$x1, 3, 3)
  tau <- c(t[1] - 1, t, t[length(t)] + 1)
  B <- splineDesign(knots = tau, x = d$x1, ord = 4, outer.ok = TRUE)
  stopifnot(ncol(B) == 7, max(abs(rowSums(B) - 1)) < 1e-12)
  X <- cbind(B[, 1:6], d$x2)
  colnames(X) <- c(paste("s", 1:6), "x2")
  write_expected(case, rows_of(d, X, aliased = "s 7", tests = list(Model = 2:8, x2 = 8)))
})

# ---- effect_multimember -----------------------------------------------------------------
local({
  case <- "effect_multimember"
  d <- read_case(case, "mmclus.csv")
  X <- sapply(c("a", "b", "c"), function(l) ifelse(d$m1 == l, d$v1, 0) + ifelse(d$m2 == l, d$v2, 0))
  X <- cbind(X, d$x2)
  colnames(X) <- c("m a", "m b", "m c", "x2")
  write_expected(case, rows_of(d, X, aliased = character(0), tests = list(Model = 2:5, x2 = 5)))
})
