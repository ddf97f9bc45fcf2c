# Expected values of the reference cases with CONTRAST statements
# (cases/contrast_*/expected.csv), computed with R's survey package from each
# case's CSV data:
# - the estimates and their covariance come from svyglm with last-level
#   reference coding, which keeps exactly the program's non-aliased columns;
#   they are expanded to all of the program's design columns, 0 for an
#   aliased one, and the Taylor covariance is multiplied by (n - 1)/(n - rank)
#   (no factor for the replication methods, whose replicates are centred on
#   the full-sample estimate);
# - each contrast's L is written out below over the program's columns, with
#   the coefficients the program fills into containing effects (a
#   coefficient at a level is divided among the columns of the containing
#   effect with that level);
# - F = (L b)' (L V L')^+ (L b) / r with the pseudo-inverse and the rank r
#   from the eigenvalues of L V L' (relative tolerance 1e-12), p from pf with
#   r and the design's degrees of freedom.
#
#     Rscript tests/reference_cases/make_contrast_expected.R          # rewrite expected.csv
#     Rscript tests/reference_cases/make_contrast_expected.R --data   # first regenerate the data
#
# Made with R 4.2 and survey 4.1.1.

script_dir <- local({
  arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(arg)) dirname(normalizePath(sub("^--file=", "", arg[1]))) else getwd()
})
cases_dir <- file.path(script_dir, "cases")
regenerate <- "--data" %in% commandArgs(TRUE)
source(file.path(script_dir, "reference_helpers.R"))
source(file.path(script_dir, "..", "support", "clustered_sample.R"))

# ---------------------------------------------------------------- data ----

# Strata 1..H, clusters numbered across strata with 4-7 observations each;
# A in a1-a3, B in b1-b2, C in c1-c2 (read as nested in A), a covariate x,
# a domain variable sex; the response has effects of all of them.
gen <- function(clusters_per_stratum, seed) {
  clustered_sample(clusters_per_stratum, seed, 4:7, function(m) {
    A <- sample(c("a1", "a2", "a3"), m, replace = TRUE)
    B <- sample(c("b1", "b2"), m, replace = TRUE)
    C <- sample(c("c1", "c2"), m, replace = TRUE)
    x <- round(runif(m, 0, 10), 2)
    sex <- sample(c("F", "M"), m, replace = TRUE)
    slope <- c(a1 = 1.0, a2 = 1.4, a3 = 0.7)[A]
    y <- round(20 + c(a1 = 0, a2 = 3, a3 = -2)[A] + ifelse(B == "b2", 1.5, 0) +
               ifelse(A == "a2" & B == "b2", 2, 0) + ifelse(C == "c2", c(a1 = 1, a2 = -1, a3 = 0.5)[A], 0) +
               slope * x + rnorm(1, 0, 2) + rnorm(m, 0, 1.5), 2)
    w <- rep(round(runif(1, 10, 60), 2), m)
    data.frame(A = A, B = B, C = C, x = x, sex = sex, w = w, y = y, stringsAsFactors = FALSE)
  })
}

data_file <- function(case, file) file.path(cases_dir, case, file)
read_data <- function(case, file) {
  d <- read.csv(data_file(case, file), stringsAsFactors = FALSE)
  for (v in c("A", "B", "C", "sex")) d[[v]] <- factor(d[[v]], levels = sort(unique(d[[v]]), method = "radix"))
  d
}

# ------------------------------------------------------------ oracle ------

# b and V over the program's columns: `columns` maps each program column to
# its R coefficient, NA for an aliased one.
program_fit <- function(fit, columns, factor) {
  rb <- coef(fit)
  stopifnot(!any(is.na(rb)), setequal(na.omit(columns), names(rb)))
  rv <- vcov(fit) * factor
  b <- setNames(rep(0, length(columns)), names(columns))
  V <- matrix(0, length(columns), length(columns), dimnames = list(names(columns), names(columns)))
  kept <- !is.na(columns)
  b[kept] <- rb[columns[kept]]
  V[kept, kept] <- rv[columns[kept], columns[kept]]
  list(b = b, V = V)
}

# One row of L from the named coefficients.
row_of <- function(columns, coefficients) {
  stopifnot(all(names(coefficients) %in% names(columns)))
  l <- setNames(rep(0, length(columns)), names(columns))
  l[names(coefficients)] <- coefficients
  l
}

wald_rows <- function(table, label, pf_, contrast, columns, ddf) {
  L <- do.call(rbind, lapply(contrast, function(r) row_of(columns, r)))
  lb <- drop(L %*% pf_$b)
  W <- L %*% pf_$V %*% t(L)
  e <- eigen((W + t(W)) / 2, symmetric = TRUE)
  kept <- e$values > 1e-12 * max(abs(e$values))
  r <- sum(kept)
  stopifnot(r > 0)
  Winv <- e$vectors[, kept, drop = FALSE] %*% diag(1 / e$values[kept], r) %*% t(e$vectors[, kept, drop = FALSE])
  F <- drop(t(lb) %*% Winv %*% lb) / r
  data.frame(table = table, key = label, column = c("NumDF", "DenDF", "FValue", "ProbF"),
             value = num(c(r, ddf, F, pf(F, r, ddf, lower.tail = FALSE))))
}

contrast_rows <- function(table, fit_, contrasts, columns, ddf)
  do.call(rbind, lapply(names(contrasts), function(l) wald_rows(table, l, fit_, contrasts[[l]], columns, ddf)))

write_expected <- function(case, rows) {
  write.csv(rows, data_file(case, "expected.csv"), row.names = FALSE, quote = FALSE)
  cat(sprintf("%-32s %3d values\n", case, nrow(rows)))
}

# -------------------------------------------------------------- cases -----

# y = A B A*B x: every cell filled, so the aliased columns are A a3, B b2 and
# the A*B cells with a3 or b2.
crossed_columns <- c("Intercept" = "(Intercept)", "A a1" = "Aa1", "A a2" = "Aa2", "A a3" = NA, "B b1" = "Bb1",
                     "B b2" = NA, "A*B a1 b1" = "Aa1:Bb1", "A*B a1 b2" = NA, "A*B a2 b1" = "Aa2:Bb1",
                     "A*B a2 b2" = NA, "A*B a3 b1" = NA, "A*B a3 b2" = NA, "x" = "x")
cells <- function(...) setNames(c(...), paste("A*B", c("a1 b1", "a1 b2", "a2 b1", "a2 b2", "a3 b1", "a3 b2")))
crossed_contrasts <- list(
  "a1-a2" = list(c("A a1" = 1, "A a2" = -1, cells(.5, .5, -.5, -.5, 0, 0))),
  "A" = list(c("A a1" = 1, "A a2" = -1, cells(.5, .5, -.5, -.5, 0, 0)),
             c("A a2" = 1, "A a3" = -1, cells(0, 0, .5, .5, -.5, -.5))),
  "mean" = list(c("Intercept" = 1, "A a1" = 1 / 3, "A a2" = 1 / 3, "A a3" = 1 / 3, "B b1" = .5, "B b2" = .5,
                  cells(1 / 6, 1 / 6, 1 / 6, 1 / 6, 1 / 6, 1 / 6))),
  "at a2" = list(c("Intercept" = 1, "A a2" = 1, "B b1" = .5, "B b2" = .5, cells(0, 0, .5, .5, 0, 0))),
  "b1-b2 at a2" = list(c("B b1" = 1, "B b2" = -1, cells(0, 0, 1, -1, 0, 0))),
  "interaction" = list(cells(1, -1, -1, 1, 0, 0), cells(0, 0, 1, -1, -1, 1)),
  "x" = list(c("x" = 1))
)

# y = A C(A) x: per level of A the last C level is aliased.
nested_columns <- c("Intercept" = "(Intercept)", "A a1" = "Aa1", "A a2" = "Aa2", "A a3" = NA,
                    "C(A) c1 a1" = "Aa1:Cc1", "C(A) c2 a1" = NA, "C(A) c1 a2" = "Aa2:Cc1", "C(A) c2 a2" = NA,
                    "C(A) c1 a3" = "Aa3:Cc1", "C(A) c2 a3" = NA, "x" = "x")
nested_contrasts <- list(
  "a1-a3" = list(c("A a1" = 1, "A a3" = -1, "C(A) c1 a1" = .5, "C(A) c2 a1" = .5, "C(A) c1 a3" = -.5,
                   "C(A) c2 a3" = -.5)),
  "c1-c2 in a2" = list(c("C(A) c1 a2" = 1, "C(A) c2 a2" = -1)),
  "C(A)" = list(c("C(A) c1 a1" = 1, "C(A) c2 a1" = -1), c("C(A) c1 a2" = 1, "C(A) c2 a2" = -1),
                c("C(A) c1 a3" = 1, "C(A) c2 a3" = -1)),
  "x" = list(c("x" = 1))
)

# y = A x x*A: the slope of a3 aliased.
slope_columns <- c("Intercept" = "(Intercept)", "A a1" = "Aa1", "A a2" = "Aa2", "A a3" = NA, "x" = "x",
                   "x*A a1" = "Aa1:x", "x*A a2" = "Aa2:x", "x*A a3" = NA)
slope_contrasts <- list(
  "mean slope" = list(c("x" = 1, "x*A a1" = 1 / 3, "x*A a2" = 1 / 3, "x*A a3" = 1 / 3)),
  "slopes" = list(c("x*A a1" = 1, "x*A a2" = -1), c("x*A a2" = 1, "x*A a3" = -1)),
  "a1-a2 at 0" = list(c("A a1" = 1, "A a2" = -1))
)

# y = A x
main_columns <- c("Intercept" = "(Intercept)", "A a1" = "Aa1", "A a2" = "Aa2", "A a3" = NA, "x" = "x")
main_contrasts <- list(
  "a1-a2" = list(c("A a1" = 1, "A a2" = -1)),
  "A" = list(c("A a1" = 1, "A a2" = -1), c("A a2" = 1, "A a3" = -1)),
  "mean" = list(c("Intercept" = 1, "A a1" = 1 / 3, "A a2" = 1 / 3, "A a3" = 1 / 3)),
  "x" = list(c("x" = 1))
)

taylor_factor <- function(fit, n) (n - 1) / (n - fit$rank)

generators <- list(
  contrast_taylor = function() write.csv(gen(c(4, 5, 4), 401), data_file("contrast_taylor", "cross.csv"),
                                         row.names = FALSE),
  contrast_jackknife_nested = function() write.csv(gen(10, 402), data_file("contrast_jackknife_nested", "nest.csv"),
                                                   row.names = FALSE),
  contrast_brr_slopes = function() write.csv(gen(rep(2, 5), 403), data_file("contrast_brr_slopes", "slopes.csv"),
                                             row.names = FALSE),
  contrast_domain = function() write.csv(gen(c(5, 5, 6), 404), data_file("contrast_domain", "dom.csv"),
                                         row.names = FALSE)
)

cases <- list(
  # Strata and clusters under Taylor linearization: 13 clusters, 3 strata.
  contrast_taylor = function(case) {
    d <- read_data(case, "cross.csv")
    stopifnot(all(table(d$A, d$B) > 0))
    des <- svydesign(ids = ~psu, strata = ~st, weights = ~w, data = d, nest = TRUE)
    fit <- svyglm(y ~ A + B + A:B + x, des)
    contrast_rows("Contrasts", program_fit(fit, crossed_columns, taylor_factor(fit, nrow(d))), crossed_contrasts,
                  crossed_columns, degf(des))
  },
  # The delete-one-cluster jackknife over 10 clusters (df 9), C nested in A.
  contrast_jackknife_nested = function(case) {
    d <- read_data(case, "nest.csv")
    stopifnot(all(table(d$A, d$C) > 0))
    rep <- as.svrepdesign(svydesign(ids = ~psu, weights = ~w, data = d), type = "JK1", mse = TRUE)
    fit <- svyglm(y ~ A + A:C + x, rep)
    contrast_rows("Contrasts", program_fit(fit, nested_columns, 1), nested_contrasts, nested_columns, 9)
  },
  # BRR over five strata of two clusters (8 replicates, df 5), slopes by A.
  contrast_brr_slopes = function(case) {
    d <- read_data(case, "slopes.csv")
    fit <- svyglm(y ~ A + x + A:x, brr_design(d))
    contrast_rows("Contrasts", program_fit(fit, slope_columns, 1), slope_contrasts, slope_columns, 5)
  },
  # Both levels of sex under Taylor linearization: each level is fitted on
  # subset(design), which keeps every PSU; the (n - 1)/(n - rank) factor
  # takes the whole sample's n.
  contrast_domain = function(case) {
    d <- read_data(case, "dom.csv")
    des <- svydesign(ids = ~psu, strata = ~st, weights = ~w, data = d, nest = TRUE)
    fit <- svyglm(y ~ A + x, des)
    rows <- contrast_rows("Contrasts", program_fit(fit, main_columns, taylor_factor(fit, nrow(d))), main_contrasts,
                          main_columns, degf(des))
    for (level in levels(d$sex)) {
      level_fit <- svyglm(y ~ A + x, subset(des, sex == level))
      rows <- rbind(rows, contrast_rows(paste0("Contrasts@sex=", level),
                                        program_fit(level_fit, main_columns, taylor_factor(level_fit, nrow(d))),
                                        main_contrasts, main_columns, degf(des)))
    }
    rows
  }
)

for (case in names(cases)) {
  dir.create(file.path(cases_dir, case), showWarnings = FALSE, recursive = TRUE)
  if (regenerate) generators[[case]]()
  write_expected(case, cases[[case]](case))
}
