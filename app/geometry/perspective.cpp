// The projective geometry of perspective.h. The single-precision results
// are compared bit for bit against known ones: keep the operation order
// written out below (the build also forbids contracting a*b+c into fused
// multiply-adds), and write constants as T(...) so that no double sneaks
// into the float arithmetic.
#include "perspective.h"

template <typename T>
BasicVector3<T>::BasicVector3() : p{T(0), T(0), T(0)} {}

template <typename T>
BasicVector3<T>::BasicVector3(T x, T y, T z) : p{x, y, z} {}

template <typename T>
BasicMatrix3x3<T>::BasicMatrix3x3() : p{T(0), T(0), T(0), T(0), T(0), T(0), T(0), T(0), T(0)} {}

// Cofactor expansion along row 0.
template <typename T>
T BasicMatrix3x3<T>::determinant() const {
  const BasicMatrix3x3& a = *this;
  T m00 = a(1, 1) * a(2, 2) - a(2, 1) * a(1, 2);
  T m01 = a(1, 0) * a(2, 2) - a(2, 0) * a(1, 2);
  T m02 = a(1, 0) * a(2, 1) - a(2, 0) * a(1, 1);
  return (a(0, 0) * m00 - a(0, 1) * m01) + a(0, 2) * m02;
}

// The adjugate divided by the determinant. A singular matrix is not
// reported: its inverse simply holds the infinities and NaNs of the division.
template <typename T>
BasicMatrix3x3<T> BasicMatrix3x3<T>::inverse() const {
  const BasicMatrix3x3& a = *this;
  BasicMatrix3x3 r;
  T det = determinant();

  T m00 = a(1, 1) * a(2, 2) - a(2, 1) * a(1, 2);
  T m01 = a(1, 0) * a(2, 2) - a(2, 0) * a(1, 2);
  T m02 = a(1, 0) * a(2, 1) - a(2, 0) * a(1, 1);

  T m10 = a(0, 1) * a(2, 2) - a(2, 1) * a(0, 2);
  T m11 = a(0, 0) * a(2, 2) - a(2, 0) * a(0, 2);
  T m12 = a(0, 0) * a(2, 1) - a(2, 0) * a(0, 1);

  T m20 = a(0, 1) * a(1, 2) - a(1, 1) * a(0, 2);
  T m21 = a(0, 0) * a(1, 2) - a(1, 0) * a(0, 2);
  T m22 = a(0, 0) * a(1, 1) - a(1, 0) * a(0, 1);

  r(0, 0) = m00 / det;
  r(0, 1) = -m10 / det;
  r(0, 2) = m20 / det;

  r(1, 0) = -m01 / det;
  r(1, 1) = m11 / det;
  r(1, 2) = -m21 / det;

  r(2, 0) = m02 / det;
  r(2, 1) = -m12 / det;
  r(2, 2) = m22 / det;
  return r;
}

template <typename T>
BasicQuad<T>::BasicQuad(T i_x0, T i_y0, T i_x1, T i_y1, T i_x2, T i_y2, T i_x3, T i_y3)
    : x0(i_x0), y0(i_y0), x1(i_x1), y1(i_y1), x2(i_x2), y2(i_y2), x3(i_x3), y3(i_y3) {}

template <typename T>
BasicMatrix3x3<T> Matrix3x3Multiply(const BasicMatrix3x3<T>& A, const BasicMatrix3x3<T>& B) {
  BasicMatrix3x3<T> r;
  for (int i = 0; i < 3; i++) {
    for (int j = 0; j < 3; j++) {
      T sum = T(0);
      for (int k = 0; k < 3; k++) sum += A(i, k) * B(k, j);
      r(i, j) = sum;
    }
  }
  return r;
}

template <typename T>
BasicVector3<T> Matrix3x3Vector3Multiply(const BasicMatrix3x3<T>& A, const BasicVector3<T>& v) {
  BasicVector3<T> r;
  for (int i = 0; i < 3; i++) {
    T sum = T(0);
    for (int j = 0; j < 3; j++) sum += A(i, j) * v(j);
    r(i) = sum;
  }
  return r;
}

// The matrix that carries the basis vectors e0, e1, e2 onto the quad's points
// 0, 1, 2 and (1, 1, 1) onto point 3, each up to scale.
template <typename T>
BasicMatrix3x3<T> CreateBasisToQuadMatrix(const BasicQuad<T>& q) {
  BasicMatrix3x3<T> A;
  A(0, 0) = q.x0;
  A(1, 0) = q.y0;
  A(2, 0) = T(1);
  A(0, 1) = q.x1;
  A(1, 1) = q.y1;
  A(2, 1) = T(1);
  A(0, 2) = q.x2;
  A(1, 2) = q.y2;
  A(2, 2) = T(1);

  BasicVector3<T> v(q.x3, q.y3, T(1));
  BasicMatrix3x3<T> AInv = A.inverse();
  BasicVector3<T> s = Matrix3x3Vector3Multiply(AInv, v);

  for (int k = 0; k < 3; k++) {
    A(0, k) *= s(k);
    A(1, k) *= s(k);
    A(2, k) *= s(k);
  }
  return A;
}

// The homography that carries each point k of `source` onto point k of `dest`.
template <typename T>
BasicMatrix3x3<T> CreatePerspectiveTransformMatrix(const BasicQuad<T>& source,
                                                   const BasicQuad<T>& dest) {
  BasicMatrix3x3<T> A = CreateBasisToQuadMatrix(source);
  BasicMatrix3x3<T> B = CreateBasisToQuadMatrix(dest);
  BasicMatrix3x3<T> AInv = A.inverse();
  return Matrix3x3Multiply(B, AInv);
}

// Maps (x, y) through T_ and divides by w. The divide is not guarded: w = 0
// gives infinite or NaN coordinates; the third component is always 1.
template <typename T>
BasicVector3<T> ApplyTransform(const BasicMatrix3x3<T>& T_, typename perspective_scalar<T>::type x,
                               typename perspective_scalar<T>::type y) {
  BasicVector3<T> v(x, y, T(1));
  BasicVector3<T> p = Matrix3x3Vector3Multiply(T_, v);
  p(0) = p(0) / p(2);
  p(1) = p(1) / p(2);
  p(2) = T(1);
  return p;
}

#define SDM_PERSPECTIVE_INSTANTIATE(T)                                              \
  template class BasicVector3<T>;                                                   \
  template class BasicMatrix3x3<T>;                                                 \
  template struct BasicQuad<T>;                                                     \
  template BasicMatrix3x3<T> Matrix3x3Multiply(const BasicMatrix3x3<T>&,            \
                                               const BasicMatrix3x3<T>&);           \
  template BasicVector3<T> Matrix3x3Vector3Multiply(const BasicMatrix3x3<T>&,       \
                                                    const BasicVector3<T>&);        \
  template BasicMatrix3x3<T> CreateBasisToQuadMatrix(const BasicQuad<T>&);          \
  template BasicMatrix3x3<T> CreatePerspectiveTransformMatrix(const BasicQuad<T>&,  \
                                                              const BasicQuad<T>&); \
  template BasicVector3<T> ApplyTransform(const BasicMatrix3x3<T>&, T, T);

SDM_PERSPECTIVE_INSTANTIATE(float)
SDM_PERSPECTIVE_INSTANTIATE(double)
