# What the reference scripts (make_expected.R, make_contrast_expected.R)
# share: the coding of classification effects, the number format of
# expected.csv and the program's BRR replicates of five strata.
suppressPackageStartupMessages(library(survey))

# Last-level-reference coding: the program aliases the last level.
contr.last <- function(n, contrasts = TRUE, sparse = FALSE)
  contr.treatment(n, base = if (length(n) == 1) n else length(n), contrasts = contrasts, sparse = sparse)
options(contrasts = c("contr.last", "contr.poly"), survey.lonely.psu = "certainty")

num <- function(v) sprintf("%.17g", v)

# The program's Hadamard matrix of order 8, columns 2 to 6 (its PRINTH
# table for five strata): replicate r keeps, in stratum h, the stratum's
# first PSU when entry [r, h] is +1, else its second one.
brr_signs <- matrix(c( 1,  1,  1,  1,  1,
                      -1,  1, -1,  1, -1,
                       1, -1, -1,  1,  1,
                      -1, -1,  1,  1, -1,
                       1,  1,  1, -1, -1,
                      -1,  1, -1, -1,  1,
                       1, -1, -1, -1, -1,
                      -1, -1,  1, -1,  1), nrow = 8, byrow = TRUE)

# Replicate weights of that matrix: the kept PSU's weight times 2 - eps,
# the other one's times eps.
brr_design <- function(d, eps = 0) {
  first <- tapply(d$psu, d$st, function(p) p[1])
  kept_first <- d$psu == first[as.character(d$st)]
  h <- match(d$st, sort(unique(d$st)))
  rw <- sapply(seq_len(nrow(brr_signs)), function(r) {
    keep <- ifelse(brr_signs[r, h] > 0, kept_first, !kept_first)
    d$w * ifelse(keep, 2 - eps, eps)
  })
  if (eps == 0)
    svrepdesign(data = d, repweights = rw, weights = ~w, type = "BRR", combined.weights = TRUE, mse = TRUE)
  else
    svrepdesign(data = d, repweights = rw, weights = ~w, type = "Fay", rho = eps, combined.weights = TRUE,
                mse = TRUE)
}
