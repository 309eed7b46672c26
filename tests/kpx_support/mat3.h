// A 3 x 3 matrix of doubles and the product of two, for tests that derive
// the transforms they check on their own.
#pragma once

struct Mat3 {
    double a[3][3];
};

inline Mat3 multiply(const Mat3& x, const Mat3& y) {
    Mat3 r{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k) r.a[i][j] += x.a[i][k] * y.a[k][j];
    return r;
}
