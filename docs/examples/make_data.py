#!/usr/bin/env python3
"""Writes the small data sets the manual's example programs read.

A made-up stratified cluster sample: 4 strata (st, with the region's name
in region), 2 primary sampling units each (psu), 8 persons a unit, with
sampling weights w, two classification variables (sex, agegrp), two
covariates (x1, x2), two responses (y, y2), a covariate with missing
values (inc), the delete-one-unit jackknife's replicate weights rw1-rw8,
two activities with their shares (act1, act2, aw1, aw2) for a multimember
effect, and half (A for the strata 1 and 2, B for 3 and 4) for BY groups.
The rows are in the order of half, st and psu. Beside it the population
totals and the sampling rates per stratum, a Hadamard matrix of order 4,
jackknife coefficients, and in the folder panel/ a short panel for a lag
effect.

Run it again to remake the files; the values come from a fixed seed.

The public data sets of the worked examples are copies, not written here:
apistrat.csv and apiclus2.csv (the columns used of the California Academic
Performance Index school samples), apitot.csv (the number of schools of
each type in the population) and scd.csv (3 strata of 2 ambulance
services). From scd.csv this writes scdrep.csv: its rows with a weight of
1 and the replicate weights of its BRR half-samples.
"""
import csv
import os
import random

rng = random.Random(20240611)
regions = {1: "North", 2: "South", 3: "East", 4: "West"}
activities = ["read", "run", "swim"]
rows = []
person = 0
for st in (1, 2, 3, 4):
    for k in (1, 2):
        psu = 2 * (st - 1) + k
        effect = rng.gauss(0, 2)
        weight = round(rng.uniform(20, 40), 1)
        for _ in range(8):
            person += 1
            sex = rng.choice("FM")
            agegrp = rng.choice((1, 2, 3))
            x1 = round(rng.uniform(0, 10), 2)
            x2 = round(rng.uniform(20, 60), 1)
            y = 10 + 1.5 * x1 + 0.2 * x2 + (2 if sex == "F" else 0) + 1.5 * agegrp + effect + rng.gauss(0, 2)
            y2 = 50 - 0.8 * x1 + rng.gauss(0, 3)
            inc = "" if person % 13 == 0 else round(rng.uniform(10, 90), 1)
            a1, a2 = rng.sample(activities, 2)
            share = round(rng.uniform(0.2, 0.8), 2)
            rows.append({
                "id": person, "half": "A" if st <= 2 else "B", "region": regions[st], "st": st, "psu": psu,
                "w": round(weight * rng.uniform(0.9, 1.1), 2), "sex": sex, "agegrp": agegrp, "x1": x1, "x2": x2,
                "y": round(y, 2), "y2": round(y2, 2), "inc": inc, "act1": a1, "act2": a2,
                "aw1": share, "aw2": round(1 - share, 2)})
# The delete-one-unit jackknife: replicate r drops unit r and doubles the
# weights of the other unit of its stratum.
for r in range(1, 9):
    partner = r + 1 if r % 2 else r - 1
    for row in rows:
        row[f"rw{r}"] = 0 if row["psu"] == r else round(2 * row["w"], 2) if row["psu"] == partner else row["w"]

names = list(rows[0])
with open("survey.csv", "w", newline="") as f:
    out = csv.DictWriter(f, names, lineterminator="\n")
    out.writeheader()
    out.writerows(rows)

def write(name, header, records):
    with open(name, "w", newline="") as f:
        out = csv.writer(f, lineterminator="\n")
        out.writerow(header)
        out.writerows(records)

# Population totals of sampling units per stratum, and sampling rates (two
# of them in percent).
write("strtot.csv", ["st", "_TOTAL_"], [[1, 40], [2, 50], [3, 60], [4, 80]])
write("strrate.csv", ["st", "_RATE_"], [[1, 0.05], [2, 4], [3, 0.0333], [4, 2.5]])
# A HADAMARD= matrix for the 4 strata: columns 2 to 5 of the Hadamard
# matrix of order 8 (Sylvester's), one row a replicate. Each column is half
# +1 and half -1, so that each PSU of a stratum is kept in half of the 8
# replicates; the matrix's all-+1 first column is left out, since a column
# is used as it is and that one would keep the same PSU in every replicate.
sylvester8 = [[(-1) ** bin(r & c).count("1") for c in range(8)] for r in range(8)]
write("hadamard.csv", ["h1", "h2", "h3", "h4"], [row[1:5] for row in sylvester8])
write("jkcoefs.csv", ["JKCoefficient"], [[0.5]] * 8)

# A panel of 12 persons seen in three waves, for a lag effect.
panel = []
for p in range(1, 13):
    status = rng.choice("EU")
    for wave in (1, 2, 3):
        if wave > 1 and rng.random() < 0.3:
            status = "U" if status == "E" else "E"
        panel.append([p, 1 + (p - 1) // 6, p, wave, status, round(rng.uniform(10, 20), 1),
                      round(20 + (3 if status == "E" else 0) + rng.gauss(0, 1), 2)])
os.makedirs("panel", exist_ok=True)
write(os.path.join("panel", "panel.csv"), ["person", "st", "psu", "wave", "status", "w", "y"], panel)

# The half-samples of BRR over scd.csv as replicate weights: the Hadamard
# matrix of order 4 of the BRR example, stratum h (counted from 0) taking
# entry h + 1 of each row; +1 keeps the first ambulance service of the
# stratum met in the data, with weight 2, and drops the other (weight 0),
# -1 the other way round.
hadamard4 = [[1, 1, 1, 1], [1, -1, 1, -1], [1, 1, -1, -1], [1, -1, -1, 1]]
with open("scd.csv", newline="") as f:
    scd = list(csv.DictReader(f))
strata, first = [], {}
for row in scd:
    if row["ESA"] not in strata:
        strata.append(row["ESA"])
    first.setdefault(row["ESA"], row["ambulance"])
write("scdrep.csv", list(scd[0]) + ["w"] + [f"rw{r + 1}" for r in range(4)],
      [list(row.values()) + [1] + [2 if (signs[strata.index(row["ESA"]) + 1] == 1) ==
                                   (row["ambulance"] == first[row["ESA"]]) else 0 for signs in hadamard4]
       for row in scd])
