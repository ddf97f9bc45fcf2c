"""The OUTPUT statistics of a small survey sample computed here, in plain
Python, for the whole-step tests to compare the program's OUTPUT data set
with: weighted least squares, the Taylor sandwich with its (n-1)/(n-p)
factor, and the replicate refits from replicate weights built here from the
design (the half-samples of a Sylvester Hadamard matrix for BRR and Fay, the
delete-one-PSU jackknife with its coefficients) or read from the data's own
replicate-weight columns; then pred = x'b, se = sqrt(x'Vx), the limits of the
mean with the t quantile at the design df, residual = y - pred."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from small_linear_algebra import inverse, solve  # noqa: E402
from tail_probabilities import t_quantile  # noqa: E402


def cross_products(rows, weights):
    """X'WX and X'Wy of rows (x, y) under the weights."""
    p = len(rows[0][0])
    xwx = [[0.0] * p for _ in range(p)]
    xwy = [0.0] * p
    for (x, y), w in zip(rows, weights):
        if w == 0:
            continue
        for i in range(p):
            xwy[i] += w * x[i] * y
            for j in range(p):
                xwx[i][j] += w * x[i] * x[j]
    return xwx, xwy


def wls(rows, weights):
    xwx, xwy = cross_products(rows, weights)
    return solve(xwx, xwy)


def quadratic(v, x):
    return sum(x[i] * v[i][j] * x[j] for i in range(len(x)) for j in range(len(x)))


def sylvester_entry(i, j):
    """Entry (i, j) of the Sylvester Hadamard matrix: (-1) to the number of
    one bits i and j share."""
    return -1 if bin(i & j).count("1") % 2 else 1


class Sample:
    """Observations of one analysis (a BY group, or the whole data): each a
    dict with its stratum `st`, PSU `psu`, weight `w`, row vector `x`,
    response `y`, `id` and any replicate weights `rw` (list); and the
    observations' indicator of a domain level (None: all)."""

    def __init__(self, observations):
        self.obs = observations
        self.strata = sorted({o["st"] for o in observations})
        # The PSUs of each stratum in the order the data meet them.
        self.psus = {h: [] for h in self.strata}
        for o in observations:
            if o["psu"] not in self.psus[o["st"]]:
                self.psus[o["st"]].append(o["psu"])

    def rows(self):
        return [(o["x"], o["y"]) for o in self.obs]

    def weights(self, inside, factor=lambda o: 1.0):
        return [o["w"] * factor(o) if inside(o) else 0.0 for o in self.obs]

    def fit(self, inside):
        return wls(self.rows(), self.weights(inside))

    def taylor(self, inside):
        """b and V = G S G, S the between-PSU covariance of the score totals
        within strata, each stratum by n_h/(n_h - 1), times (n-1)/(n-p) with
        n the sample's observations and p the parameters."""
        weights = self.weights(inside)
        b = wls(self.rows(), weights)
        p = len(b)
        g = inverse(cross_products(self.rows(), weights)[0])
        totals = {}
        for o, w in zip(self.obs, weights):
            e = o["y"] - sum(xi * bi for xi, bi in zip(o["x"], b))
            z = totals.setdefault(o["psu"], [0.0] * p)
            for i in range(p):
                z[i] += w * e * o["x"][i]
        s = [[0.0] * p for _ in range(p)]
        for h in self.strata:
            units = [totals[u] for u in self.psus[h]]
            n_h = len(units)
            mean = [sum(z[i] for z in units) / n_h for i in range(p)]
            for z in units:
                d = [z[i] - mean[i] for i in range(p)]
                for i in range(p):
                    for j in range(p):
                        s[i][j] += n_h / (n_h - 1) * d[i] * d[j]
        n = len(self.obs)
        s = [[v * (n - 1) / (n - p) for v in row] for row in s]
        gs = [[sum(g[i][k] * s[k][j] for k in range(p)) for j in range(p)] for i in range(p)]
        v = [[sum(gs[i][k] * g[k][j] for k in range(p)) for j in range(p)] for i in range(p)]
        return b, v, sum(len(u) for u in self.psus.values()) - len(self.strata)

    def replicated(self, inside, factors, coefficients, scale=1.0):
        """b and V = scale sum_r c_r (b_r - b)(b_r - b)', replicate r's
        weights w x factors[r](observation) inside the level."""
        b = self.fit(inside)
        p = len(b)
        v = [[0.0] * p for _ in range(p)]
        for factor, c in zip(factors, coefficients):
            d = [br - bi for br, bi in zip(wls(self.rows(), self.weights(inside, factor)), b)]
            for i in range(p):
                for j in range(p):
                    v[i][j] += scale * c * d[i] * d[j]
        return b, v

    def jackknife(self, inside):
        """Delete one PSU at a time; the other PSUs of its stratum weighted by
        n_h/(n_h - 1); coefficient (n_h - 1)/n_h; df = PSUs - strata."""
        factors, coefficients = [], []
        for h in self.strata:
            n_h = len(self.psus[h])
            for deleted in self.psus[h]:
                factors.append(lambda o, h=h, u=deleted, n=n_h:
                               0.0 if o["psu"] == u else n / (n - 1) if o["st"] == h else 1.0)
                coefficients.append((n_h - 1) / n_h)
        b, v = self.replicated(inside, factors, coefficients)
        return b, v, len(factors) - len(self.strata)

    def brr(self, inside, fay=0.0):
        """Half-samples from the rows of the Sylvester matrix of order R, the
        smallest multiple of 4 above the number of strata (4 or 8 for up to 7
        strata, both powers of 2): stratum h takes entry h + 1 of row r, +1
        keeping its first PSU (weight 2 - eps, the other eps), -1 its
        second; V = sum_r (b_r - b)(b_r - b)' / (R (1 - eps)^2); df =
        strata."""
        assert len(self.strata) <= 7 and all(len(u) == 2 for u in self.psus.values())
        order = 4 if len(self.strata) < 4 else 8
        factors = []
        for r in range(order):
            kept = {h: self.psus[h][0 if sylvester_entry(r, k + 1) == 1 else 1] for k, h in enumerate(self.strata)}
            factors.append(lambda o, kept=kept: 2 - fay if o["psu"] == kept[o["st"]] else fay)
        b, v = self.replicated(inside, factors, [1.0] * order, 1 / (order * (1 - fay) ** 2))
        return b, v, len(self.strata)

    def replicate_weights(self, inside, coefficient, scale):
        """The data's replicate-weight columns: V = scale sum_r c (b_r - b)^2;
        df = the number of columns."""
        count = len(self.obs[0]["rw"])
        b = self.fit(inside)
        p = len(b)
        v = [[0.0] * p for _ in range(p)]
        for r in range(count):
            weights = [o["rw"][r] if inside(o) else 0.0 for o in self.obs]
            d = [br - bi for br, bi in zip(wls(self.rows(), weights), b)]
            for i in range(p):
                for j in range(p):
                    v[i][j] += scale * coefficient * d[i] * d[j]
        return b, v, count

    def output_rows(self, b, v, df, domain="", alpha=0.05):
        """(id, domain, pred, se, lo, hi, res) of every observation."""
        q = t_quantile(1 - alpha / 2, df)
        out = []
        for o in self.obs:
            pred = sum(xi * bi for xi, bi in zip(o["x"], b))
            # A variance of 0 can come out a rounding below it.
            se = max(quadratic(v, o["x"]), 0.0) ** 0.5
            out.append((o["id"], domain, pred, se, pred - q * se, pred + q * se, o["y"] - pred))
        return out
