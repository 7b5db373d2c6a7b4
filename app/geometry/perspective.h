// 2-D projective geometry: a homogeneous 3-vector, a 3x3 matrix with
// determinant and inverse, a quadrilateral of four points, and the homography
// that carries one quadrilateral onto another. One implementation for both
// precisions: single (Vector3, Matrix3x3, Quad: the distance analysis, whose
// results are compared bit for bit) and double (the calibration advisor's
// floor mapping), compiled once for each in perspective.cpp. Nothing here
// logs, allocates or keeps state.
#pragma once

// The scalar type of an argument that does not take part in deduction.
template <typename T>
struct perspective_scalar {
  using type = T;
};

// A homogeneous 2-D point (x, y, w).
template <typename T>
class BasicVector3 {
 public:
  BasicVector3();
  BasicVector3(T x, T y, T z);
  T operator()(int i) const { return p[i]; }
  T& operator()(int i) { return p[i]; }

  T p[3];
};

// A 3x3 matrix, row-major: element (i, j) is p[3 * i + j].
template <typename T>
class BasicMatrix3x3 {
 public:
  BasicMatrix3x3();
  T operator()(int i, int j) const { return p[3 * i + j]; }
  T& operator()(int i, int j) { return p[3 * i + j]; }
  T determinant() const;
  BasicMatrix3x3 inverse() const;

  T p[9];
};

// Four points 0..3 as (x, y) pairs; what each index means is up to the user.
template <typename T>
struct BasicQuad {
  BasicQuad(T i_x0, T i_y0, T i_x1, T i_y1, T i_x2, T i_y2, T i_x3, T i_y3);

  T x0, y0, x1, y1, x2, y2, x3, y3;
};

typedef BasicVector3<float> Vector3;
typedef BasicMatrix3x3<float> Matrix3x3;
typedef BasicQuad<float> Quad;

template <typename T>
BasicMatrix3x3<T> Matrix3x3Multiply(const BasicMatrix3x3<T>& A, const BasicMatrix3x3<T>& B);
template <typename T>
BasicVector3<T> Matrix3x3Vector3Multiply(const BasicMatrix3x3<T>& A, const BasicVector3<T>& v);
template <typename T>
BasicMatrix3x3<T> CreateBasisToQuadMatrix(const BasicQuad<T>& q);
template <typename T>
BasicMatrix3x3<T> CreatePerspectiveTransformMatrix(const BasicQuad<T>& source,
                                                   const BasicQuad<T>& dest);
template <typename T>
BasicVector3<T> ApplyTransform(const BasicMatrix3x3<T>& T_, typename perspective_scalar<T>::type x,
                               typename perspective_scalar<T>::type y);
