/*
 * Converts three-component vectors to and from "(x,y,z)" text and supplies the throwing and
 * specialised parts of the vector and box templates. Reading runs from ReadVector through
 * ReadComponent, which collects characters up to a delimiter, to ParseComponent, which converts
 * them; a rejected component ends in FailRead. Arithmetic on pointer vectors and negation of size
 * vectors are specialised to throw. The instantiations at the end generate the remaining members
 * for other units to link against.
 */
#include "core/vector3d.h"

#include <sstream>
#include <string>

namespace ozr {

namespace {

using PtrVector = Vector3d<std::valarray<float>*>;

const char* const kBadIndex = "Accessing n-th member of Vector3d where n is not either 0,1 or 2!";
const char* const kBadDivision = "operator / on Vector3d: division by zero or overflow is not defined!";
const char* const kSizeNegate = "unary minus operator on Vector3d<size_t> is not defined and thus does NOTHING!\n";
const char* const kPtrAdd = "operator + on Vector3d< valarray<float>* > is not defined and thus does NOTHING!\n";
const char* const kPtrSub = "operator - on Vector3d< valarray<float>* > is not defined and thus does NOTHING!\n";
// Shared by the vector and the scalar form of the operator, as is the division text.
const char* const kPtrMul = "operator * on Vector3d< valarray<float>* > is not defined and thus does NOTHING!\n";
const char* const kPtrDiv = "operator / on Vector3d< valarray<float>* > is not defined and thus does NOTHING!\n";
const char* const kPtrNegate =
    "unary minus operator on Vector3d< valarray<float>* > is not defined and thus does NOTHING!\n";
const char* const kEmptyVOI = "ozr::VOI<>: Empty VOI!";
const char* const kNegativeSize = "ozr::VOI<>: you cannot define a negative size.";

template <typename T>
std::ostream& WriteVector(std::ostream& os, const Vector3d<T>& v) {
  // A field width set on the stream applies to the opening parenthesis only, since each output
  // resets it; precision and base carry through to all components.
  return os << '(' << v.x << ',' << v.y << ',' << v.z << ')';
}

// Any failure of the reader leaves exactly the fail flag.
std::istream& FailRead(std::istream& is) {
  // clear replaces the whole state, so end-of-file and bad flags vanish. If the stream's exception
  // mask includes failbit, this call throws.
  is.clear(std::ios::failbit);
  return is;
}

// The whole text must be one value of T; leading tabs and line ends are
// skipped by the extraction itself. The component keeps whatever the
// extraction stored, also when trailing characters make the parse fail.
template <typename T>
bool ParseComponent(const std::string& text, T& component) {
  std::istringstream in(text);
  in >> component;
  // Reaching the end of the text proves that nothing was left over. "1.5" read as int stores 1 and
  // stops at the dot, so eof is not set and the parse fails.
  return !in.fail() && !in.bad() && in.eof();
}

// Characters up to the delimiter (consumed) into component. A blank fails at
// once; the end of input ends the text, and the stream then is no longer good.
template <typename T>
bool ReadComponent(std::istream& is, char delimiter, T& component) {
  std::string text;
  for (;;) {
    // Compared as int_type before narrowing to char, so a byte of 0xFF is not mistaken for the end
    // of input.
    const std::istream::int_type c = is.get();
    if (c == std::istream::traits_type::eof()) break;
    const char ch = std::istream::traits_type::to_char_type(c);
    if (ch == ' ') return false;
    // The delimiter is consumed but not stored, so the next call starts at the next component.
    if (ch == delimiter) break;
    text += ch;
  }
  return ParseComponent(text, component);
}

template <typename T>
std::istream& ReadVector(std::istream& is, Vector3d<T>& v) {
  // A stream already at its end or in error is not read from, and v stays as it was.
  if (!is.good()) return FailRead(is);
  for (;;) {
    const std::istream::int_type c = is.get();
    if (c == std::istream::traits_type::eof()) return FailRead(is);
    const char ch = std::istream::traits_type::to_char_type(c);
    if (ch == '(') break;
    if (ch != ' ') return FailRead(is);
  }
  // Components go straight into v in order: "(1,x,3)" sets v.x to 1, fails on the second and never
  // touches v.z.
  if (!ReadComponent(is, ',', v.x)) return FailRead(is);
  if (!ReadComponent(is, ',', v.y)) return FailRead(is);
  if (!ReadComponent(is, ')', v.z)) return FailRead(is);
  // Reading stops right after ")", so vectors written back to back can be read one after another.
  return is;
}

}  // namespace

namespace detail {

// Declared noreturn, which lets operator[] end its default case without returning a reference.
void ThrowBadVectorIndex() { throw InternalException(kBadIndex); }

// Reached from the integer divisor check before any quotient is computed.
void ThrowVectorDivision() { throw InternalException(kBadDivision); }

void ThrowEmptyVOI() { throw InternalException(kEmptyVOI); }

// Called from the box constructors only, so a size assigned later is not checked. Zero is allowed.
void VOIArith<float, float>::CheckSize(const Vector3d<float>& size) {
  if (size.x < 0.0f || size.y < 0.0f || size.z < 0.0f) throw LibException(kNegativeSize);
}

}  // namespace detail

// The general version would wrap, turning a size of 1 into the largest unsigned long.
template <>
Vector3d<unsigned long> Vector3d<unsigned long>::operator-() const {
  throw InternalException(kSizeNegate);
}

// Instantiating the class for pointers would otherwise compile the general bodies, and adding or
// multiplying two pointers is not valid C++. These replacements make that instantiation possible.
template <>
PtrVector& PtrVector::operator+=(const PtrVector&) {
  throw InternalException(kPtrAdd);
}
template <>
PtrVector& PtrVector::operator-=(const PtrVector&) {
  throw InternalException(kPtrSub);
}
template <>
PtrVector& PtrVector::operator*=(const PtrVector&) {
  throw InternalException(kPtrMul);
}
template <>
PtrVector& PtrVector::operator/=(const PtrVector&) {
  throw InternalException(kPtrDiv);
}
// The scalar here is itself a pointer, so the parameter is a reference to a constant pointer, not
// to a pointer to constant data.
template <>
PtrVector& PtrVector::operator*=(std::valarray<float>* const&) {
  throw InternalException(kPtrMul);
}
template <>
PtrVector& PtrVector::operator/=(std::valarray<float>* const&) {
  throw InternalException(kPtrDiv);
}
template <>
PtrVector PtrVector::operator-() const {
  throw InternalException(kPtrNegate);
}

// Narrowing each size first lets a wrapped size act as a negative step: 5 plus the largest
// unsigned long becomes 5 + (-1) = 4.
Vector3d<int> operator+(const Vector3d<int>& a, const Vector3d<unsigned long>& b) {
  using A = detail::Arith<int>;
  return Vector3d<int>(A::Add(a.x, static_cast<int>(b.x)), A::Add(a.y, static_cast<int>(b.y)),
                       A::Add(a.z, static_cast<int>(b.z)));
}

std::ostream& operator<<(std::ostream& os, const Vector3d<int>& v) { return WriteVector(os, v); }
std::ostream& operator<<(std::ostream& os, const Vector3d<unsigned long>& v) { return WriteVector(os, v); }
std::ostream& operator<<(std::ostream& os, const Vector3d<long>& v) { return WriteVector(os, v); }
std::ostream& operator<<(std::ostream& os, const Vector3d<float>& v) { return WriteVector(os, v); }
std::ostream& operator<<(std::ostream& os, const Vector3d<double>& v) { return WriteVector(os, v); }

// The component type decides what parses: "(1.5,2,3)" is accepted for float and double but
// rejected for the integer vectors.
std::istream& operator>>(std::istream& is, Vector3d<int>& v) { return ReadVector(is, v); }
std::istream& operator>>(std::istream& is, Vector3d<unsigned long>& v) { return ReadVector(is, v); }
std::istream& operator>>(std::istream& is, Vector3d<long>& v) { return ReadVector(is, v); }
std::istream& operator>>(std::istream& is, Vector3d<float>& v) { return ReadVector(is, v); }
std::istream& operator>>(std::istream& is, Vector3d<double>& v) { return ReadVector(is, v); }

// The header declares these instances extern, so other units do not generate them; dropping a line
// here can leave those units with unresolved symbols.
template class Vector3d<int>;
template class Vector3d<unsigned long>;
template class Vector3d<long>;
template class Vector3d<float>;
template class Vector3d<double>;
template class Vector3d<std::valarray<float>*>;
// Picks the partial specialisation on T_pair; the primary VOI template is only declared, so no
// other argument form can be instantiated.
template class VOI<T_pair<int, unsigned long>>;
template class VOI<T_pair<unsigned long, unsigned long>>;
template class VOI<T_pair<float, float>>;

}  // namespace ozr
