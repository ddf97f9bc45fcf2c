"""Dense linear algebra on lists, for the tests that compute their expected
values themselves: small systems only, in whatever number type the caller
gives (floats, or Fractions for exact values)."""


def solve(a, b):
    """x with a x = b, a square, by Gauss-Jordan elimination with partial
    pivoting."""
    n = len(a)
    m = [list(row) + [b[i]] for i, row in enumerate(a)]
    for c in range(n):
        p = max(range(c, n), key=lambda r: abs(m[r][c]))
        m[c], m[p] = m[p], m[c]
        for r in range(n):
            if r != c:
                f = m[r][c] / m[c][c]
                m[r] = [x - f * y for x, y in zip(m[r], m[c])]
    return [m[i][n] / m[i][i] for i in range(n)]


def inverse(a):
    """The inverse of the square matrix a."""
    n = len(a)
    columns = [solve(a, [1 if i == j else 0 for i in range(n)]) for j in range(n)]
    return [[columns[j][i] for j in range(n)] for i in range(n)]


def matmul(a, b):
    return [[sum(x * y for x, y in zip(row, col)) for col in zip(*b)] for row in a]
