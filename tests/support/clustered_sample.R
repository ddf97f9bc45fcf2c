# The seeded generator of stratified cluster samples that the R scripts of
# the reference values share (tests/reference_cases/make_*expected.R).
#
# Strata 1..H (numeric) with clusters_per_stratum[h] clusters each, the
# clusters numbered across strata (psu 101, 102, ...), each of sample(sizes,
# 1) observations. cluster_rows(m) draws the rest of a cluster's columns as
# a data frame of m rows. The draws come in the order the scripts always
# made them (the size, then the cluster's own), so a seed gives the same
# data.
clustered_sample <- function(clusters_per_stratum, seed, sizes, cluster_rows) {
  set.seed(seed)
  rows <- list()
  id <- 0
  for (h in seq_along(clusters_per_stratum)) {
    for (k in seq_len(clusters_per_stratum[h])) {
      id <- id + 1
      m <- sample(sizes, 1)
      rows[[id]] <- data.frame(st = h, psu = 100 + id, cluster_rows(m), stringsAsFactors = FALSE)
    }
  }
  do.call(rbind, rows)
}
