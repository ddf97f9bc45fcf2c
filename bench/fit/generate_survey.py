#!/usr/bin/env python3
"""Writes a generated survey sample as CSV for the fit benchmark.

Usage: generate_survey.py ROWS OUT.csv [SEED]

Columns, all numeric: st (stratum 1..200), psu (cluster 1..2000, ten in
each stratum, numbered across strata), w (sampling weight), y (response),
x1..x9 (covariates), g (a classification variable with levels 1..10). A
model `y = g x1-x9` with an intercept has 20 design columns.

The response is a linear function of the covariates and the class level
plus a stratum effect, a cluster effect and noise, so that every
coefficient is estimable and the fit is an ordinary one.
"""
import random
import sys

STRATA = 200
CLUSTERS_PER_STRATUM = 10
COVARIATES = 9
LEVELS = 10


def main():
    if len(sys.argv) not in (3, 4):
        print(__doc__)
        return 2
    rows, path = int(sys.argv[1]), sys.argv[2]
    rng = random.Random(int(sys.argv[3]) if len(sys.argv) == 4 else 20261215)
    beta = [rng.uniform(-2, 2) for _ in range(COVARIATES)]
    level_effect = [rng.uniform(-5, 5) for _ in range(LEVELS)]
    stratum_effect = [rng.gauss(0, 3) for _ in range(STRATA)]
    cluster_effect = [rng.gauss(0, 2) for _ in range(STRATA * CLUSTERS_PER_STRATUM)]
    stratum_weight = [rng.uniform(5, 50) for _ in range(STRATA)]
    header = ["st", "psu", "w", "y"] + [f"x{k + 1}" for k in range(COVARIATES)] + ["g"]
    with open(path, "w", buffering=1 << 20) as out:
        out.write(",".join(header) + "\n")
        lines = []
        for i in range(rows):
            h = i % STRATA
            c = h * CLUSTERS_PER_STRATUM + (i // STRATA) % CLUSTERS_PER_STRATUM
            g = rng.randrange(LEVELS)
            x = [rng.random() * 10 for _ in range(COVARIATES)]
            y = 50 + sum(b * v for b, v in zip(beta, x)) + level_effect[g] + stratum_effect[h] + cluster_effect[c]
            y += rng.gauss(0, 4)
            w = stratum_weight[h] * rng.uniform(0.8, 1.25)
            lines.append(f"{h + 1},{c + 1},{w:.4f},{y:.5f}," + ",".join(f"{v:.5f}" for v in x) + f",{g + 1}\n")
            if len(lines) == 10000:
                out.writelines(lines)
                lines.clear()
        out.writelines(lines)
    return 0


if __name__ == "__main__":
    sys.exit(main())
