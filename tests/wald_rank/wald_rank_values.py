"""Ranks and Wald F values of small survey fits computed here, in plain
Python, for the whole-step tests of the Wald tests' rank: the design
covariance V of the estimates on a full-rank coding of the design (the last
level of each CLASS variable left out, as the program aliases it), by
Taylor linearization or by replicates (survey_fits.py); the rank of L V L'
from its eigenvalues (cyclic Jacobi rotations), counting those above 1e-9
of the largest model-based variance of its rows (l G l' times the error
mean square); and F = (L b)' (L V L')^- (L b) / rank with the generalized
inverse of the sweep that, row by row, pivots on the row with the largest
share of its own variance left, passing over a row when less than 1.1e-9 of
it is left or when what is left is below 1.1e-9 of its model-based
variance (l G l' times the error mean square): a direction whose variance
is rounding."""
import math
import os
import sys

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "support"))
sys.path.insert(0, os.path.join(here, "..", "estimation_output"))
from small_linear_algebra import eigen_symmetric, inverse, solve  # noqa: E402
from survey_fits import cross_products  # noqa: E402

RELATIVE = 1.110223024625157e-09
EIGEN_RANK = 1e-9
# Of the sweep of the fits here: a column whose remaining diagonal is not
# above this share of its own is aliased, its estimate 0.
ALIASED = 1e-9


def eigenvalues(a):
    """The eigenvalues of the symmetric matrix a, ascending."""
    return sorted(eigen_symmetric(a)[0])


def rank(a, scale):
    """The eigenvalues of a above 1e-9 of `scale`."""
    return sum(1 for v in eigenvalues(a) if v > EIGEN_RANK * scale)


def model_variances(rows, g, mse):
    """The model-based variance l G l' times the error mean square of each
    row."""
    return [mse * sandwich([r], g)[0][0] for r in rows]


def sandwich(rows, v):
    return [[sum(r[i] * v[i][j] * s[j] for i in range(len(r)) for j in range(len(s))) for s in rows] for r in rows]


def sweep_statistic(rows, b, v, g, mse):
    """(rank, F) of the rows by the pivoting sweep with the floors; F is
    None for rank 0."""
    k = len(rows)
    m0 = sandwich(rows, v)
    lb = [sum(x * y for x, y in zip(r, b)) for r in rows]
    model = model_variances(rows, g, mse)
    swept = []
    for _ in range(k):
        m = remaining(m0, swept) if swept else m0
        best, threshold = None, RELATIVE
        for i in range(k):
            if i in swept or m0[i][i] == 0 or not m[i][i] > RELATIVE * model[i]:
                continue
            if m[i][i] / abs(m0[i][i]) > threshold:
                # A later row replaces it only when larger by the margin.
                best, threshold = i, m[i][i] / abs(m0[i][i]) + 1.053671212772351e-08
        if best is None:
            break
        swept.append(best)
    if not swept:
        return 0, None
    inv = inverse([[m0[i][j] for j in swept] for i in swept])
    q = sum(lb[i] * inv[a][c] * lb[j] for a, i in enumerate(swept) for c, j in enumerate(swept))
    return len(swept), q / len(swept)


def remaining(m0, swept):
    """m0 less what the rows `swept` account for: the Schur complement,
    zero on the swept rows."""
    k = len(m0)
    inv = inverse([[m0[i][j] for j in swept] for i in swept])
    out = [[0.0] * k for _ in range(k)]
    for i in range(k):
        for j in range(k):
            if i in swept or j in swept:
                continue
            out[i][j] = m0[i][j] - sum(m0[i][s] * inv[a][c] * m0[t][j]
                                       for a, s in enumerate(swept) for c, t in enumerate(swept))
    return out


def cholesky_rows(xwx, skip_first=True):
    """The Model test's rows: column i of the lower Cholesky factor of X'WX
    from row i on, one for every column but the intercept (the first)."""
    n = len(xwx)
    f = [[0.0] * n for _ in range(n)]
    for i in range(n):
        for j in range(i + 1):
            s = xwx[i][j] - sum(f[i][k] * f[j][k] for k in range(j))
            f[i][j] = math.sqrt(s) if i == j else s / f[j][j]
    return [[f[j][i] if j >= i else 0.0 for j in range(n)] for i in range(1 if skip_first else 0, n)]


def error_mean_square(rows, weights, b, rank_):
    sse = sum(w * (y - sum(a * c for a, c in zip(x, b))) ** 2 for (x, y), w in zip(rows, weights))
    n = sum(1 for w in weights)
    return sse / (n - rank_)


def model_inverse(rows, weights):
    return inverse(cross_products(rows, weights)[0])


def aliasing_wls(rows, weights):
    """The weighted fit by a sweep of X'WX in column order, a column aliased
    (estimate 0) when what the earlier columns leave of it is not above
    ALIASED of its own sum of squares."""
    xwx, xwy = cross_products(rows, weights)
    p = len(xwy)
    kept = []
    for j in range(p):
        if not xwx[j][j] > 0:
            continue
        trial = kept + [j]
        block = [[xwx[a][b] for b in trial] for a in trial]
        # The remaining diagonal: 1 / (the inverse's last diagonal); none
        # at all when the block is singular to the last digit.
        try:
            last = solve(block, [0.0] * len(kept) + [1.0])[-1]
        except ZeroDivisionError:
            continue
        if 1.0 / last > ALIASED * xwx[j][j]:
            kept = trial
    b = solve([[xwx[a][c] for c in kept] for a in kept], [xwy[a] for a in kept])
    out = [0.0] * p
    for a, value in zip(kept, b):
        out[a] = value
    return out
