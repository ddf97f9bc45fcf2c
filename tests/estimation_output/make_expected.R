# Expected values of the OUTPUT rows (expected.csv) from R's survey package.
#
#     Rscript tests/estimation_output/make_expected.R
#
# The tests never run R; they read the committed expected.csv.
# How the program's definitions map onto R:
# - the fit uses the complete cases with a positive weight; every other row
#   of the data set still gets a prediction when its class level is one of
#   the fit's;
# - the covariance is vcov(svyglm) times (n - 1)/(n - rank);
# - the limits use the t quantile with degf() of the design;
# - case "all": the whole data set; "by1", "by2": each BY group on its own.

suppressPackageStartupMessages(library(survey))

script_dir <- local({
  arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(arg)) dirname(normalizePath(sub("^--file=", "", arg[1]))) else getwd()
})
d <- read.csv(file.path(script_dir, "data", "survey.csv"), na.strings = c(".", ""), stringsAsFactors = FALSE)

num <- function(v) ifelse(is.na(v), ".", sprintf("%.17g", v))

rows_of <- function(case, data, alpha) {
  fit_rows <- !is.na(data$y) & !is.na(data$g) & data$w > 0
  used <- data[fit_rows, ]
  used$g <- factor(used$g)
  design <- svydesign(ids = ~psu, strata = ~st, weights = ~w, data = used, nest = TRUE)
  fit <- svyglm(y ~ x + g, design = design)
  n <- nrow(used)
  rank <- fit$rank
  df <- degf(design)
  known <- !is.na(data$g) & data$g %in% levels(used$g)
  nd <- data[known, ]
  nd$g <- factor(nd$g, levels = levels(used$g))
  p <- predict(fit, newdata = nd, se.fit = TRUE)
  pred <- rep(NA, nrow(data))
  se <- rep(NA, nrow(data))
  pred[known] <- as.numeric(p)
  se[known] <- sqrt(as.numeric(attr(p, "var"))) * sqrt((n - 1) / (n - rank))
  t <- qt(1 - alpha / 2, df)
  data.frame(case = case, id = data$id, pred = num(pred), se = num(se), lclm = num(pred - t * se),
             uclm = num(pred + t * se), resid = num(data$y - pred), stringsAsFactors = FALSE)
}

out <- rbind(rows_of("all", d, 0.05), rows_of("all90", d, 0.10),
             rows_of("by1", d[d$grp == 1, ], 0.05), rows_of("by2", d[d$grp == 2, ], 0.05))
write.csv(out, file.path(script_dir, "expected.csv"), row.names = FALSE, quote = FALSE)
