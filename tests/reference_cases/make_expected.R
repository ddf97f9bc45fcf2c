# Expected values of the project's own reference cases (cases/*/expected.csv),
# computed with R's survey package from each case's CSV data.
#
# Run from any folder (R with the survey package; made with survey 4.1.1):
#     Rscript tests/reference_cases/make_expected.R           # rewrite every expected.csv
#     Rscript tests/reference_cases/make_expected.R --data    # first regenerate the CSV data too
#     ... --case=NAME                                          # only that case
# The data sets are synthetic and committed; --data rewrites them from the
# seeded generators below (only needed when a generator changes). The tests
# themselves never need R: they compare against the committed expected.csv.
#
# How the program's definitions map onto R:
# - classification effects: last-level-reference coding (contr.last); the
#   program's aliased last-level columns are written with estimate 0;
#   levels of character variables in byte order;
# - covariance: vcov(svyglm) times (n - 1)/(n - rank) unless VADJUST=NONE;
# - denominator df: degf() of the design (clusters minus strata, after
#   collapsing), or MODEL DF=;
# - effect tests: Wald F from the rescaled covariance; classification effects
#   and their intercept row from a refit with sum-to-zero coding (equal to the
#   program's type-III hypotheses when all cells are filled); the Model row
#   tests every non-intercept coefficient;
# - R-square, root MSE and design effects from the weighted least-squares fit
#   lm(weights = w) with n the unweighted observation count;
# - single-unit strata: collapsed by recoding the strata variable before the
#   design is built;
# - default missing-value handling: complete-case data before svydesign;
#   NOMCAR: the design on every row, the fit on a subset of it.

suppressPackageStartupMessages(library(survey))

script_dir <- local({
  arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(arg)) dirname(normalizePath(sub("^--file=", "", arg[1]))) else getwd()
})
cases_dir <- file.path(script_dir, "cases")
regenerate <- "--data" %in% commandArgs(TRUE)
source(file.path(script_dir, "reference_helpers.R"))
source(file.path(script_dir, "..", "support", "clustered_sample.R"))

# ---------------------------------------------------------------- data ----

# Strata S1, S2, ... with the given numbers of observations; covariates x1
# (0-10) and x2 (about 50), weights 5-40, a response with a stratum shift.
gen_strata <- function(sizes, seed) {
  set.seed(seed)
  st <- rep(sprintf("S%d", seq_along(sizes)), sizes)
  n <- length(st)
  shift <- rep(round(rnorm(length(sizes), 0, 3), 2), sizes)
  x1 <- round(runif(n, 0, 10), 2)
  x2 <- round(rnorm(n, 50, 10), 2)
  w <- round(runif(n, 5, 40), 2)
  y <- round(20 + 1.5 * x1 - 0.4 * x2 + shift + rnorm(n, 0, 4), 2)
  data.frame(st = st, x1 = x1, x2 = x2, w = w, y = y, stringsAsFactors = FALSE)
}

# Strata 1..H (numeric), clusters numbered across strata, 3-6 observations a cluster.
gen_clusters <- function(clusters_per_stratum, seed) {
  clustered_sample(clusters_per_stratum, seed, 3:6, function(m) {
    ce <- rnorm(1, 0, 3)
    x1 <- round(runif(m, 0, 10), 2)
    w <- rep(round(runif(1, 10, 60), 2), m)
    y <- round(30 + 2 * x1 + ce + rnorm(m, 0, 3), 2)
    data.frame(x1 = x1, w = w, y = y)
  })
}

# Two strata, a 3-level A, a 2-level B (every cell filled), covariate x.
gen_class <- function(n, seed) {
  set.seed(seed)
  A <- rep(c("a1", "a2", "a3"), length.out = n)
  B <- rep(c("b1", "b1", "b2", "b2", "b2", "b1"), length.out = n)[sample(n)]
  st <- ifelse(seq_len(n) <= n / 2, "T1", "T2")
  x <- round(runif(n, 0, 10), 2)
  ea <- c(a1 = 0, a2 = 4, a3 = -3)[A]
  eb <- c(b1 = 0, b2 = 2.5)[B]
  eab <- ifelse(A == "a2" & B == "b2", 3, 0)
  slope <- c(a1 = 1.0, a2 = 1.6, a3 = 0.5)[A]
  w <- round(runif(n, 5, 30), 2)
  y <- round(10 + ea + eb + eab + slope * x + rnorm(n, 0, 2), 2)
  data.frame(st = st, A = A, B = B, x = x, w = w, y = y, stringsAsFactors = FALSE)
}

write_data <- function(case, file, d) {
  dir.create(file.path(cases_dir, case), showWarnings = FALSE, recursive = TRUE)
  write.csv(d, file.path(cases_dir, case, file), row.names = FALSE, na = "")
}

read_data <- function(case, file) {
  d <- read.csv(file.path(cases_dir, case, file), stringsAsFactors = FALSE, na.strings = c("", "."))
  d
}

# A clustered sample with the weights of a replicate design of it as
# variables rw1, rw2, ... (the full sample weight times the replicate's
# factor).
gen_repweights <- function(clusters_per_stratum, seed, type) {
  d <- gen_clusters(clusters_per_stratum, seed)
  des <- if (length(clusters_per_stratum) > 1)
    svydesign(ids = ~psu, strata = ~st, weights = ~w, data = d, nest = TRUE)
  else svydesign(ids = ~psu, weights = ~w, data = d)
  rw <- matrix(as.numeric(unclass(weights(as.svrepdesign(des, type = type, compress = FALSE), "analysis"))), nrow = nrow(d))
  colnames(rw) <- sprintf("rw%d", seq_len(ncol(rw)))
  cbind(d, round(rw, 10))
}

generators <- list(
  jk_clusters = function() write_data("jk_clusters", "jkclus.csv", gen_clusters(10, 201)),
  jkn_strata_clusters = function() write_data("jkn_strata_clusters", "jknclus.csv", gen_clusters(c(2, 3, 4), 202)),
  jkn_strata_units = function() write_data("jkn_strata_units", "jknunit.csv", gen_strata(c(6, 8, 5), 203)),
  brr_repweights = function() write_data("brr_repweights", "brrrw.csv", gen_repweights(rep(2, 5), 204, "BRR")),
  jk_repweights = function() write_data("jk_repweights", "jkrw.csv", gen_repweights(8, 205, "JK1")),
  brr_hadamard = function() write_data("brr_hadamard", "brr.csv", gen_clusters(rep(2, 5), 206)),
  jk_two_responses = function() write_data("jk_two_responses", "jk2.csv", gen_strata(c(6, 8, 5), 208)),
  brr_fay = function() write_data("brr_fay", "fay.csv", gen_clusters(rep(2, 5), 207)),
  single_obs_stratum_merged = function() write_data("single_obs_stratum_merged", "onelone.csv",
                                                    gen_strata(c(12, 15, 1, 14, 10), 101)),
  single_obs_strata_pooled = function() write_data("single_obs_strata_pooled", "twolone.csv",
                                                   gen_strata(c(10, 1, 12, 1, 11, 9), 102)),
  single_cluster_stratum_merged = function() write_data("single_cluster_stratum_merged", "lonepsu.csv",
                                                        gen_clusters(c(1, 4, 3, 5), 103)),
  nomcar_missing_responses = function() {
    d <- gen_strata(c(14, 18, 16), 104)
    d$y[c(3, 9, 20, 27, 40)] <- NA
    d$x2[c(15, 33, 46)] <- NA
    write_data("nomcar_missing_responses", "nomcar.csv", d)
  },
  complete_case_bad_weights = function() {
    d <- gen_strata(c(20, 22, 18), 105)
    d$w[c(4, 31)] <- NA
    d$w[c(11, 45)] <- 0
    d$w[c(25, 52)] <- -3.5
    d$y[c(7, 38)] <- NA
    d$x1[c(18, 57)] <- NA
    d$x2[60] <- NA
    write_data("complete_case_bad_weights", "badwts.csv", d)
  },
  intercept_only = function() write_data("intercept_only", "meanonly.csv", gen_strata(c(13, 15, 12), 106)),
  class_by_covariate = function() write_data("class_by_covariate", "ancova.csv", gen_class(90, 107)),
  class_interaction = function() write_data("class_interaction", "twoway.csv", gen_class(96, 108)),
  vadjust_none = function() write_data("vadjust_none", "noadj.csv", gen_strata(c(16, 20, 14), 109)),
  rate_dataset_percent = function() {
    rates <- data.frame(st = c("S1", "S2", "S3", "S4"), `_RATE_` = c(0.05, 10, 0.2, 25), check.names = FALSE)
    d <- gen_strata(c(12, 15, 13, 11), 110)
    f <- ifelse(rates$`_RATE_` > 1, rates$`_RATE_` / 100, rates$`_RATE_`)
    names(f) <- rates$st
    d$w <- round(1 / f[d$st] * runif(nrow(d), 0.8, 1.2), 2)
    write_data("rate_dataset_percent", "ratesamp.csv", d)
    write_data("rate_dataset_percent", "strrate.csv", rates)
  },
  single_obs_first_stratum_merged = function() write_data("single_obs_first_stratum_merged", "firstlone.csv",
                                                          gen_strata(c(1, 13, 15, 11), 113)),
  nomcar_clusters = function() {
    d <- gen_clusters(c(4, 3, 5), 114)
    d$y[d$psu == 103] <- NA                       # a cluster without any usable response
    d$y[c(20, 31)] <- NA
    d$x1[c(8, 40)] <- NA
    write_data("nomcar_clusters", "nomclus.csv", d)
  },
  nomcar_rate_weight_problems = function() {
    d <- gen_strata(c(15, 17, 14), 115)
    d$w[c(5, 22)] <- 0
    d$w[30] <- NA
    d$w[41] <- -2
    d$y[c(12, 35)] <- NA
    write_data("nomcar_rate_weight_problems", "nomrate.csv", d)
  },
  pooled_strata_total = function() {
    d <- gen_strata(c(11, 1, 13, 1, 12), 116)
    write_data("pooled_strata_total", "pooltot.csv", d)
    write_data("pooled_strata_total", "pooln.csv",
               data.frame(st = sprintf("S%d", 1:5), `_TOTAL_` = c(300, 40, 420, 25, 380), check.names = FALSE))
  },
  model_df = function() write_data("model_df", "modeldf.csv", gen_strata(c(15, 17, 13), 111)),
  noint = function() write_data("noint", "noint.csv", gen_strata(c(14, 16, 15), 112))
)

# ------------------------------------------------------------ oracle ------

# The program's parameters in its column order: name, R coefficient name
# (NA for a column the program aliases), for the effects of `effects`
# ("Intercept", covariates, class variables, A*B, A*x).
parameters_of <- function(effects, d, classes) {
  out <- data.frame(name = character(0), rname = character(0), stringsAsFactors = FALSE)
  add <- function(name, rname) out[nrow(out) + 1, ] <<- list(name, rname)
  for (e in effects) {
    if (e == "Intercept") { add("Intercept", "(Intercept)"); next }
    vars <- strsplit(e, "*", fixed = TRUE)[[1]]
    cls <- vars[vars %in% classes]
    if (!length(cls)) { add(e, paste(sort(vars), collapse = ":")); next }
    lev <- lapply(cls, function(v) sort(unique(d[[v]]), method = "radix"))
    grid <- expand.grid(rev(lev), stringsAsFactors = FALSE)[, rev(seq_along(cls)), drop = FALSE]
    for (r in seq_len(nrow(grid))) {
      lv <- unlist(grid[r, ])
      last <- any(mapply(function(l, L) l == L[length(L)], lv, lev))
      rparts <- sapply(vars, function(v) if (v %in% cls) paste0(v, lv[match(v, cls)]) else v)
      add(paste(e, paste(lv, collapse = " ")), if (last) NA else paste(sort(rparts), collapse = ":"))
    }
  }
  out
}

# All expected rows of one case.
#   d        the rows the fit uses (complete cases)
#   design   the survey design the fit runs on (a subset for NOMCAR)
#   ddf      the denominator df; n the observation count of the
#            (n - 1)/(n - rank) factor and of the fit statistics
reference_rows <- function(d, design, effects, classes = character(0), n = nrow(d), ddf,
                           vadjust = TRUE, fbar = 0, deff = TRUE, clparm = TRUE, adjrsq = TRUE,
                           fit_statistics = TRUE, alpha = 0.05) {
  intercept <- "Intercept" %in% effects
  terms <- setdiff(effects, "Intercept")
  rterms <- gsub("*", ":", terms, fixed = TRUE)
  rhs <- if (length(rterms)) paste(rterms, collapse = " + ") else "1"
  if (!intercept) rhs <- paste(rhs, "- 1")
  formula <- as.formula(paste("y ~", rhs))
  for (v in classes) {
    lv <- sort(unique(d[[v]]), method = "radix")
    d[[v]] <- factor(d[[v]], levels = lv)
    design$variables[[v]] <- factor(design$variables[[v]], levels = lv)
  }

  fit <- svyglm(formula, design)
  b <- coef(fit)
  stopifnot(!any(is.na(b)))
  # R orders the parts of an interaction by first appearance in the formula,
  # the program puts covariates first: index by the sorted parts.
  canonical <- function(nm) sapply(strsplit(nm, ":", fixed = TRUE), function(p) paste(sort(p), collapse = ":"))
  names(b) <- canonical(names(b))
  rk <- fit$rank
  k <- if (vadjust) (n - 1) / (n - rk) else 1
  V <- vcov(fit) * k
  se <- sqrt(diag(V))
  tv <- b / se
  pv <- 2 * pt(-abs(tv), ddf)
  ls <- lm(formula, d, weights = w)
  stopifnot(max(abs(coef(ls) - b)) < 1e-8 * max(1, max(abs(b))))
  dv <- diag(V) / ((1 - fbar) * diag(vcov(ls)))
  names(se) <- names(tv) <- names(pv) <- names(dv) <- names(b)

  rows <- list()
  put <- function(table, key, column, value) {
    stopifnot(is.finite(value))
    rows[[length(rows) + 1]] <<- data.frame(table = table, key = key, column = column, value = num(value))
  }
  pars <- parameters_of(effects, d, classes)
  for (i in seq_len(nrow(pars))) {
    p <- pars$name[i]; r <- pars$rname[i]
    if (is.na(r)) { put("ParameterEstimates", p, "Estimate", 0); next }
    put("ParameterEstimates", p, "Estimate", b[r])
    put("ParameterEstimates", p, "StdErr", se[r])
    put("ParameterEstimates", p, "tValue", tv[r])
    put("ParameterEstimates", p, "Probt", pv[r])
    put("ParameterEstimates", p, "DenDF", ddf)
    if (deff) put("ParameterEstimates", p, "DesignEffect", dv[r])
    if (clparm) {
      put("ParameterEstimates", p, "LowerCL", b[r] + qt(alpha / 2, ddf) * se[r])
      put("ParameterEstimates", p, "UpperCL", b[r] + qt(1 - alpha / 2, ddf) * se[r])
    }
  }

  wald <- function(f, idx) {
    bb <- coef(f)[idx]
    VV <- vcov(f)[idx, idx, drop = FALSE] * k
    F <- drop(t(bb) %*% solve(VV) %*% bb) / length(idx)
    c(F = F, df = length(idx), p = pf(F, length(idx), ddf, lower.tail = FALSE))
  }
  put_test <- function(key, w) {
    put("Effects", key, "NumDF", w[["df"]])
    put("Effects", key, "DenDF", ddf)
    put("Effects", key, "FValue", w[["F"]])
    put("Effects", key, "ProbF", w[["p"]])
  }
  model_idx <- if (intercept) seq_along(b)[-1] else seq_along(b)
  if (length(model_idx)) put_test("Model", wald(fit, model_idx))
  fit3 <- if (length(classes))
    # svyglm evaluates its arguments in its own frame: pass the coding by value.
    do.call(svyglm, list(formula, design, contrasts = setNames(rep(list("contr.sum"), length(classes)), classes)))
  else fit
  assign <- attr(model.matrix(fit3), "assign")
  labels <- attr(terms(fit3), "term.labels")
  if (intercept) put_test("Intercept", wald(fit3, which(assign == 0)))
  for (i in seq_along(terms)) put_test(terms[i], wald(fit3, which(assign == match(canonical(rterms[i]), canonical(labels)))))

  if (fit_statistics) {
    wy <- d$w; y <- d$y
    sse <- sum(wy * residuals(ls)^2)
    sst <- if (intercept && length(terms)) sum(wy * (y - weighted.mean(y, wy))^2) else sum(wy * y^2)
    r2 <- (sst - sse) / sst
    put("FitStatistics", "7170", "Value", r2)
    if (adjrsq)
      put("FitStatistics", "7171", "Value",
          if (intercept) 1 - (n - 1) * (1 - r2) / (n - rk) else 1 - n * (1 - r2) / (n - rk))
    put("FitStatistics", "7180", "Value", sqrt(n * sse / ((n - rk) * sum(wy))))
  }
  put("FitStatistics", "1320", "Value", ddf)
  do.call(rbind, rows)
}

# Data Summary of the default mode (the analysis reads the input itself): the
# observation count shown is the used count.
data_summary <- function(d) {
  rbind(data.frame(table = "DataSummary", key = c("8100", "8103", "8105", "8107"), column = "Value",
                   value = num(c(nrow(d), sum(d$w), sum(d$w * d$y) / sum(d$w), sum(d$w * d$y)))))
}

design_summary <- function(keys, values)
  data.frame(table = "DesignSummary", key = keys, column = "Value", value = num(values))

write_expected <- function(case, rows) {
  write.csv(rows, file.path(cases_dir, case, "expected.csv"), row.names = FALSE, quote = FALSE)
  cat(sprintf("%-32s %3d values\n", case, nrow(rows)))
}

complete <- function(d, vars) d[complete.cases(d[, vars]) & !is.na(d$w) & d$w > 0, , drop = FALSE]

# -------------------------------------------------------------- cases -----

# Replicate variances: mse = TRUE centres the replicate estimates on the
# full-sample estimate, as the program does; no (n - 1)/(n - rank) factor.
replicate_rows <- function(d, rep, effects, ddf)
  rbind(reference_rows(d, rep, effects, ddf = ddf, vadjust = FALSE), data_summary(d))

repweight_design <- function(d, type)
  svrepdesign(data = d, repweights = d[, grep("^rw[0-9]+$", names(d))], weights = ~w, type = type,
              combined.weights = TRUE, mse = TRUE)

cases <- list(
  # Two dependent variables: each one's replicate fits use its own values.
  jk_two_responses = function(case) {
    d <- read_data(case, "jk2.csv")
    jkn <- function(dd) as.svrepdesign(svydesign(ids = ~1, strata = ~st, weights = ~w, data = dd), type = "JKn",
                                       mse = TRUE)
    d2 <- d
    d2$y <- d$x1
    r1 <- replicate_rows(d, jkn(d), c("Intercept", "x2"), ddf = 16)
    r2 <- replicate_rows(d2, jkn(d2), c("Intercept", "x2"), ddf = 16)
    r1$table <- paste0(r1$table, "@y")
    r2$table <- paste0(r2$table, "@x1")
    rbind(r1, r2)
  },
  # BRR over five strata of two clusters: 8 replicates, df = 5 strata.
  brr_hadamard = function(case) {
    d <- read_data(case, "brr.csv")
    replicate_rows(d, brr_design(d), c("Intercept", "x1"), ddf = 5)
  },
  # Fay's BRR with eps = 0.3.
  brr_fay = function(case) {
    d <- read_data(case, "fay.csv")
    replicate_rows(d, brr_design(d, 0.3), c("Intercept", "x1"), ddf = 5)
  },
  # Delete-one-cluster jackknife, no strata: 10 replicates, df 9.
  jk_clusters = function(case) {
    d <- read_data(case, "jkclus.csv")
    des <- svydesign(ids = ~psu, weights = ~w, data = d)
    replicate_rows(d, as.svrepdesign(des, type = "JK1", mse = TRUE), c("Intercept", "x1"), ddf = 9)
  },
  # Stratified jackknife: strata of 2, 3 and 4 clusters, df 9 - 3.
  jkn_strata_clusters = function(case) {
    d <- read_data(case, "jknclus.csv")
    des <- svydesign(ids = ~psu, strata = ~st, weights = ~w, data = d, nest = TRUE)
    replicate_rows(d, as.svrepdesign(des, type = "JKn", mse = TRUE), c("Intercept", "x1"), ddf = 6)
  },
  # Stratified jackknife without clusters: every observation is a unit, df 19 - 3.
  jkn_strata_units = function(case) {
    d <- read_data(case, "jknunit.csv")
    des <- svydesign(ids = ~1, strata = ~st, weights = ~w, data = d)
    replicate_rows(d, as.svrepdesign(des, type = "JKn", mse = TRUE), c("Intercept", "x1", "x2"), ddf = 16)
  },
  # BRR from replicate weights given as variables: df = the number of replicates.
  brr_repweights = function(case) {
    d <- read_data(case, "brrrw.csv")
    replicate_rows(d, repweight_design(d, "BRR"), c("Intercept", "x1"), ddf = sum(grepl("^rw", names(d))))
  },
  # Jackknife from replicate weights: coefficients (R - 1)/R, df = R.
  jk_repweights = function(case) {
    d <- read_data(case, "jkrw.csv")
    replicate_rows(d, repweight_design(d, "JK1"), c("Intercept", "x1"), ddf = sum(grepl("^rw", names(d))))
  },
  # S3 has one observation: it is merged with its preceding neighbour S2.
  single_obs_stratum_merged = function(case) {
    d <- read_data(case, "onelone.csv")
    d$stc <- ifelse(d$st == "S3", "S2", d$st)
    des <- svydesign(ids = ~1, strata = ~stc, weights = ~w, data = d)
    rbind(reference_rows(d, des, c("Intercept", "x1", "x2"), ddf = degf(des)),
          data_summary(d), design_summary(c("8080", "8082"), c(length(unique(d$st)), 2)))
  },
  # S2 and S4 have one observation each: both go into one pooled stratum.
  single_obs_strata_pooled = function(case) {
    d <- read_data(case, "twolone.csv")
    lone <- names(which(table(d$st) == 1))
    d$stc <- ifelse(d$st %in% lone, "pooled", d$st)
    des <- svydesign(ids = ~1, strata = ~stc, weights = ~w, data = d)
    rbind(reference_rows(d, des, c("Intercept", "x1", "x2"), ddf = degf(des)),
          data_summary(d), design_summary(c("8080", "8082"), c(length(unique(d$st)), length(lone))))
  },
  # Stratum 1 has one cluster: it is merged with its following neighbour, stratum 2.
  single_cluster_stratum_merged = function(case) {
    d <- read_data(case, "lonepsu.csv")
    d$stc <- ifelse(d$st == 1, 2, d$st)
    des <- svydesign(ids = ~psu, strata = ~stc, weights = ~w, data = d, nest = TRUE)
    rbind(reference_rows(d, des, c("Intercept", "x1"), ddf = degf(des)),
          data_summary(d),
          design_summary(c("8080", "8082", "8090"), c(length(unique(d$st)), 2, length(unique(d$psu)))))
  },
  # NOMCAR: rows with a missing response or covariate stay in the design.
  nomcar_missing_responses = function(case) {
    d_all <- read_data(case, "nomcar.csv")
    des_all <- svydesign(ids = ~1, strata = ~st, weights = ~w, data = d_all)
    used <- complete.cases(d_all[, c("y", "x1", "x2")])
    rows <- reference_rows(d_all[used, ], subset(des_all, used), c("Intercept", "x1", "x2"),
                           n = nrow(d_all), ddf = degf(des_all), deff = FALSE, clparm = FALSE)
    d <- d_all[used, ]
    rbind(rows,
          data.frame(table = "DataSummary", key = c("8100", "8102", "8103", "8105", "8107"), column = "Value",
                     value = num(c(nrow(d_all), nrow(d), sum(d$w), sum(d$w * d$y) / sum(d$w), sum(d$w * d$y)))),
          design_summary("8080", length(unique(d_all$st))))
  },
  # Default mode: missing, zero and negative weights and missing values drop the row.
  complete_case_bad_weights = function(case) {
    d <- complete(read_data(case, "badwts.csv"), c("y", "x1", "x2"))
    des <- svydesign(ids = ~1, strata = ~st, weights = ~w, data = d)
    rbind(reference_rows(d, des, c("Intercept", "x1", "x2"), ddf = degf(des)),
          data_summary(d), design_summary("8080", length(unique(d$st))))
  },
  # MODEL y = ; the intercept alone: the weighted mean, uncorrected total.
  intercept_only = function(case) {
    d <- read_data(case, "meanonly.csv")
    des <- svydesign(ids = ~1, strata = ~st, weights = ~w, data = d)
    rows <- reference_rows(d, des, "Intercept", ddf = degf(des), adjrsq = FALSE)
    m <- svymean(~y, des)
    stopifnot(abs(coef(m) - as.numeric(rows$value[rows$key == "Intercept" & rows$column == "Estimate"])) < 1e-9 * abs(coef(m)),
              abs(SE(m) - as.numeric(rows$value[rows$key == "Intercept" & rows$column == "StdErr"])) < 1e-9 * SE(m))
    rbind(rows, data_summary(d), design_summary("8080", length(unique(d$st))))
  },
  class_by_covariate = function(case) {
    d <- read_data(case, "ancova.csv")
    des <- svydesign(ids = ~1, strata = ~st, weights = ~w, data = d)
    rbind(reference_rows(d, des, c("Intercept", "A", "x", "x*A"), classes = "A", ddf = degf(des)),
          data_summary(d), design_summary("8080", 2))
  },
  class_interaction = function(case) {
    d <- read_data(case, "twoway.csv")
    stopifnot(all(table(d$A, d$B) > 0))
    des <- svydesign(ids = ~1, strata = ~st, weights = ~w, data = d)
    rbind(reference_rows(d, des, c("Intercept", "A", "B", "A*B"), classes = c("A", "B"), ddf = degf(des)),
          data_summary(d), design_summary("8080", 2))
  },
  vadjust_none = function(case) {
    d <- read_data(case, "noadj.csv")
    des <- svydesign(ids = ~1, strata = ~st, weights = ~w, data = d)
    rbind(reference_rows(d, des, c("Intercept", "x1", "x2"), ddf = degf(des), vadjust = FALSE),
          data_summary(d), design_summary("8080", 3))
  },
  # RATE= data set; rates above 1 are percentages.
  rate_dataset_percent = function(case) {
    d <- read_data(case, "ratesamp.csv")
    rates <- read.csv(file.path(cases_dir, case, "strrate.csv"), check.names = FALSE, stringsAsFactors = FALSE)
    f <- ifelse(rates$`_RATE_` > 1, rates$`_RATE_` / 100, rates$`_RATE_`)
    d$f <- f[match(d$st, rates$st)]
    des <- svydesign(ids = ~1, strata = ~st, weights = ~w, fpc = ~f, data = d)
    fbar <- nrow(d) / sum(d$w)
    stopifnot(fbar <= 1)
    rbind(reference_rows(d, des, c("Intercept", "x1", "x2"), ddf = degf(des), fbar = fbar),
          data_summary(d), design_summary(c("8080", "8108"), c(4, fbar)))
  },
  # S1, the first stratum, has one observation: it is merged with S2.
  single_obs_first_stratum_merged = function(case) {
    d <- read_data(case, "firstlone.csv")
    d$stc <- ifelse(d$st == "S1", "S2", d$st)
    des <- svydesign(ids = ~1, strata = ~stc, weights = ~w, data = d)
    rbind(reference_rows(d, des, c("Intercept", "x1", "x2"), ddf = degf(des)),
          data_summary(d), design_summary(c("8080", "8082"), c(length(unique(d$st)), 2)))
  },
  # NOMCAR with clusters: a cluster whose responses are all missing still counts.
  nomcar_clusters = function(case) {
    d_all <- read_data(case, "nomclus.csv")
    des_all <- svydesign(ids = ~psu, strata = ~st, weights = ~w, data = d_all, nest = TRUE)
    used <- complete.cases(d_all[, c("y", "x1")])
    d <- d_all[used, ]
    rbind(reference_rows(d, subset(des_all, used), c("Intercept", "x1"), n = nrow(d_all),
                         ddf = degf(des_all), deff = FALSE, clparm = FALSE),
          data.frame(table = "DataSummary", key = c("8100", "8102", "8103", "8105", "8107"), column = "Value",
                     value = num(c(nrow(d_all), nrow(d), sum(d$w), sum(d$w * d$y) / sum(d$w), sum(d$w * d$y)))),
          design_summary(c("8080", "8090"), c(length(unique(d_all$st)), length(unique(d_all$psu)))))
  },
  # NOMCAR with RATE=10 (percent) and rows whose weight is missing or not
  # positive: those rows leave the design, and each stratum's rate becomes
  # f n_h / (n_h + m_h) with m_h its rows lost to their weights.
  nomcar_rate_weight_problems = function(case) {
    d_read <- read_data(case, "nomrate.csv")
    bad <- is.na(d_read$w) | d_read$w <= 0
    d_all <- d_read[!bad, ]
    nh <- table(d_all$st)
    mh <- table(factor(d_read$st[bad], levels = names(nh)))
    fh <- 0.10 * nh / (nh + mh)
    d_all$f <- as.numeric(fh[d_all$st])
    des_all <- svydesign(ids = ~1, strata = ~st, weights = ~w, fpc = ~f, data = d_all)
    used <- complete.cases(d_all[, c("y", "x1", "x2")])
    d <- d_all[used, ]
    rbind(reference_rows(d, subset(des_all, used), c("Intercept", "x1", "x2"), n = nrow(d_all),
                         ddf = degf(des_all), deff = FALSE, clparm = FALSE),
          data.frame(table = "DataSummary", key = c("8100", "8102", "8109", "8103", "8105", "8107"),
                     column = "Value",
                     value = num(c(nrow(d_read), nrow(d), sum(bad), sum(d$w), sum(d$w * d$y) / sum(d$w),
                                   sum(d$w * d$y)))),
          design_summary("8080", length(nh)))
  },
  # TOTAL= data set with two single-observation strata pooled: the pooled
  # stratum's population is the sum of theirs.
  pooled_strata_total = function(case) {
    d <- read_data(case, "pooltot.csv")
    tot <- read.csv(file.path(cases_dir, case, "pooln.csv"), check.names = FALSE, stringsAsFactors = FALSE)
    lone <- names(which(table(d$st) == 1))
    d$stc <- ifelse(d$st %in% lone, "pooled", d$st)
    N <- setNames(tot$`_TOTAL_`, tot$st)
    d$N <- ifelse(d$st %in% lone, sum(N[lone]), N[d$st])
    des <- svydesign(ids = ~1, strata = ~stc, weights = ~w, fpc = ~N, data = d)
    fbar <- nrow(d) / sum(d$w)
    stopifnot(fbar <= 1)
    rbind(reference_rows(d, des, c("Intercept", "x1", "x2"), ddf = degf(des), fbar = fbar),
          data_summary(d),
          design_summary(c("8080", "8082", "8108"), c(length(unique(d$st)), length(lone), fbar)))
  },
  # MODEL DF=12 replaces the design df in every test and limit.
  model_df = function(case) {
    d <- read_data(case, "modeldf.csv")
    des <- svydesign(ids = ~1, strata = ~st, weights = ~w, data = d)
    rbind(reference_rows(d, des, c("Intercept", "x1", "x2"), ddf = 12),
          data_summary(d), design_summary("8080", 3))
  },
  noint = function(case) {
    d <- read_data(case, "noint.csv")
    des <- svydesign(ids = ~1, strata = ~st, weights = ~w, data = d)
    rbind(reference_rows(d, des, c("x1", "x2"), ddf = degf(des)),
          data_summary(d), design_summary("8080", 3))
  }
)

# ------------------------------------------------------------- domains ----
#
# A domain level is fitted on subset(design, level): the survey package then
# keeps every PSU of the design, those without an observation of the level
# with zero score totals, which is the program's zero-weight fit. The
# observation count of the (n - 1)/(n - rank) factor and of the fit
# statistics is the whole sample's, the df the whole design's. Design
# effects are not compared (the SRS variance of a level divides by the whole
# sample's error df).

domain_summary <- function(d, dl)
  data.frame(table = "DomainSummary", key = c("8100", "4200", "4201", "4203", "4205", "4207"), column = "Value",
             value = num(c(nrow(d), nrow(dl), nrow(d) - nrow(dl), sum(dl$w), sum(dl$w * dl$y) / sum(dl$w),
                           sum(dl$w * dl$y))))

# The rows of one level: `inside` a logical over the rows of d, `label` the
# level's label ("var=value ...").
domain_rows <- function(d, design, inside, label, effects, ddf, vadjust = TRUE) {
  dl <- d[inside, , drop = FALSE]
  rows <- rbind(reference_rows(dl, subset(design, inside), effects, n = nrow(d), ddf = ddf, vadjust = vadjust,
                               deff = FALSE),
                domain_summary(d, dl))
  rows$table <- paste0(rows$table, "@", label)
  rows
}

# Every level of each of `terms` (vectors of variable names).
domain_cases_rows <- function(d, design, terms, effects, ddf, vadjust = TRUE) {
  out <- list()
  for (vars in terms) {
    keys <- unique(d[, vars, drop = FALSE])
    for (k in seq_len(nrow(keys))) {
      inside <- Reduce(`&`, lapply(vars, function(v) d[[v]] == keys[k, v]))
      label <- paste(sapply(vars, function(v) paste0(v, "=", keys[k, v])), collapse = " ")
      out[[length(out) + 1]] <- domain_rows(d, design, inside, label, effects, ddf, vadjust)
    }
  }
  do.call(rbind, out)
}

# Clusters of gen_clusters with a character domain variable drawn per
# observation and a numeric one drawn per cluster, so that some clusters and
# strata hold no observation of a level.
gen_domain_clusters <- function(clusters_per_stratum, seed) {
  d <- gen_clusters(clusters_per_stratum, seed)
  set.seed(seed + 1000)
  d$sex <- sample(c("F", "M"), nrow(d), replace = TRUE)
  g <- sample(1:2, length(unique(d$psu)), replace = TRUE)
  d$grp <- g[match(d$psu, sort(unique(d$psu)))]
  d
}

generators$domain_crossed <- function() write_data("domain_crossed", "dom.csv", gen_domain_clusters(c(4, 5, 4), 301))
generators$domain_jackknife <- function() write_data("domain_jackknife", "domjk.csv", gen_domain_clusters(10, 302))
generators$domain_brr <- function() write_data("domain_brr", "dombrr.csv", gen_domain_clusters(rep(2, 5), 303))
generators$domain_fay <- function() write_data("domain_fay", "domfay.csv", gen_domain_clusters(rep(2, 5), 304))
generators$domain_repweights <- function() {
  d <- gen_repweights(8, 305, "JK1")
  set.seed(1305)
  d$sex <- sample(c("F", "M"), nrow(d), replace = TRUE)
  write_data("domain_repweights", "domrw.csv", d)
}

# A crossed term sex*grp (character by numeric) and the strata as a second
# term, under Taylor linearization with strata and clusters.
cases$domain_crossed <- function(case) {
  d <- read_data(case, "dom.csv")
  des <- svydesign(ids = ~psu, strata = ~st, weights = ~w, data = d, nest = TRUE)
  domain_cases_rows(d, des, list(c("sex", "grp"), "st"), c("Intercept", "x1"), ddf = degf(des))
}
# Delete-one-cluster jackknife over 10 clusters (df 9), a character domain.
cases$domain_jackknife <- function(case) {
  d <- read_data(case, "domjk.csv")
  rep <- as.svrepdesign(svydesign(ids = ~psu, weights = ~w, data = d), type = "JK1", mse = TRUE)
  domain_cases_rows(d, rep, list("sex", "grp"), c("Intercept", "x1"), ddf = 9, vadjust = FALSE)
}
# BRR over five strata of two clusters (8 replicates, df 5).
cases$domain_brr <- function(case) {
  d <- read_data(case, "dombrr.csv")
  domain_cases_rows(d, brr_design(d), list("sex"), c("Intercept", "x1"), ddf = 5, vadjust = FALSE)
}
# Fay's BRR with eps = 0.3, a crossed term.
cases$domain_fay <- function(case) {
  d <- read_data(case, "domfay.csv")
  domain_cases_rows(d, brr_design(d, 0.3), list(c("sex", "grp")), c("Intercept", "x1"), ddf = 5, vadjust = FALSE)
}
# Jackknife replicate weights given as variables (8 replicates, df 8).
cases$domain_repweights <- function(case) {
  d <- read_data(case, "domrw.csv")
  domain_cases_rows(d, repweight_design(d, "JK1"), list("sex"), c("Intercept", "x1"), ddf = 8, vadjust = FALSE)
}

only <- sub("^--case=", "", grep("^--case=", commandArgs(TRUE), value = TRUE))
for (case in if (length(only)) only else names(cases)) {
  if (regenerate) generators[[case]]()
  write_expected(case, cases[[case]](case))
}
