// The small weighted sample of the shifted-column tests: y, a weight w, a
// classification variable a (levels p, q, r) and two covariates x and z,
// as the CSV text the host reads and as rows for the tests' own sums.
#pragma once

namespace small_sample {

constexpr const char* kData =
    "y,w,a,x,z\n"
    "3,1,p,2,7\n"
    "5,2,q,4,1\n"
    "4,1,p,5,3\n"
    "9,1.5,q,1,8\n"
    "2,0.5,r,3,2\n"
    "7,1,r,6,5\n"
    "6,2,q,7,4\n"
    "8,0.75,p,8,6\n"
    "1,1,r,9,9\n";

struct Row {
  double y, w;
  int level;  // 0 p, 1 q, 2 r
  double x, z;
};
constexpr Row kRows[] = {{3, 1, 0, 2, 7},   {5, 2, 1, 4, 1}, {4, 1, 0, 5, 3},   {9, 1.5, 1, 1, 8}, {2, 0.5, 2, 3, 2},
                         {7, 1, 2, 6, 5},   {6, 2, 1, 7, 4}, {8, 0.75, 0, 8, 6}, {1, 1, 2, 9, 9}};

}  // namespace small_sample
