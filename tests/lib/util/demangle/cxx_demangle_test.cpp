// Itanium C++ demangler: names, types, templates, expressions, special
// names and the option bits, as tables of mangled name -> expected text.
#include <gtest/gtest.h>

#include <string>

#include "demangle_result.h"
#include "util/demangle/demangle.h"

namespace {

// The demangled text, or "<null>" when there is none.
std::string demangle(const std::string &mangled, int options = DEMANGLE_PARAMS) {
  return itanium_text(mangled, options);
}

using row = itanium_row;

TEST(CpDemangle, NamesAndSubstitutions) {
  static const row rows[] = {
      {"_Z1fv", "f()"},
      {"_Z1fi", "f(int)"},
      {"_ZN1A1B1fEv", "A::B::f()"},
      {"_ZN12_GLOBAL__N_11fEv", "(anonymous namespace)::f()"},
      {"_ZNSt6vectorIiSaIiEE9push_backERKi",
       "std::vector<int, std::allocator<int> >::push_back(int const&)"},
      {"_ZNKSt8_Rb_treeIiSt4pairIKiiESt10_Select1stIS2_ESt4lessIiESaIS2_EE4findERS1_",
       "std::_Rb_tree<int, std::pair<int const, int>, std::_Select1st<std::pair<int const, int> >, "
       "std::less<int>, std::allocator<std::pair<int const, int> > >::find(int const&) const"},
      {"_ZN9__gnu_cxx13new_allocatorIcE8allocateEmPKv",
       "__gnu_cxx::new_allocator<char>::allocate(unsigned long, void const*)"},
      {"_Z1fSs", "f(std::string)"},
      {"_Z1fSiSoSd", "f(std::istream, std::ostream, std::iostream)"},
      {"_Z1fSaIcESb", "f(std::allocator<char>, std::basic_string)"},
      // A constructor after "Ss" in a nested name uses the full text.
      {"_ZNSsC1Ev",
       "std::basic_string<char, std::char_traits<char>, std::allocator<char> >::basic_string()"},
      {"_ZNSaIcEC2Ev", "std::allocator<char>::allocator()"},
      {"_ZN1AC1ERKS_", "A::A(A const&)"},
      {"_ZN1AD0Ev", "A::~A()"},
      {"_ZN1AC1Ei", "A::A(int)"},
      {"_ZN1BCI11AEi", "B::A(int)"},
      {"_ZN1AaSEOS_", "A::operator=(A&&)"},
      {"_ZN1AplERKS_", "A::operator+(A const&)"},
      {"_ZN1AnwEm", "A::operator new(unsigned long)"},
      {"_ZN1AdlEPv", "A::operator delete(void*)"},
      {"_ZN1AixEi", "A::operator[](int)"},
      {"_ZN1AclEv", "A::operator()()"},
      {"_ZN1AcviEv", "A::operator int()"},
      {"_ZN1Av14quuxEv", "A::operator quux()"},
      {"_Zli3_kmy", "operator\"\" _km(unsigned long long)"},
      {"_ZNK1A1fEv", "A::f() const"},
      {"_ZNVK1A1fEv", "A::f() const volatile"},
      {"_ZNKR1A1fEv", "A::f() const &"},
      {"_ZNO1A1fEv", "A::f() &&"},
      {"_ZNH1A1fEi", "A::f(this int)"},
      {"_ZZ1fvE1x", "f()::x"},
      {"_ZZ1fvE1x_0", "f()::x"},
      {"_ZZ1fvE1x__12_", "f()::x"},
      {"_ZZ1fvEs", "f()::string literal"},
      {"_ZZ1fvEd_1x", "f()::{default arg#1}::x"},
      {"_ZZ1fvENK1A1gEv", "f()::A::g() const"},
      {"_ZZ1fIiEvvE1x", "f<int>()::x"},
      {"_ZN1A1fB5cxx11Ev", "A::f[abi:cxx11]()"},
      {"_ZN1AB3abiB3def1fEv", "A[abi:abi][abi:def]::f()"},
      {"_ZL1fv", "f()"},
      {"_ZN1AL1f_1Ev", "A::f()"},
      {"_ZW3foo1fv", "f@foo()"},
      {"_ZW3fooWP3bar1fv", "f@foo:bar()"},
      {"_ZN1AF1fEv", "A::f[friend]()"},
      {"_ZDC1a1bE", "[a, b]"},
  };
  check_itanium_rows(rows, DEMANGLE_PARAMS);
}

TEST(CpDemangle, TypesAndDeclarators) {
  static const row rows[] = {
      {"_Z1fPKc", "f(char const*)"},
      {"_Z1fRA10_i", "f(int (&) [10])"},
      {"_Z1fA10_A20_i", "f(int [10][20])"},
      {"_Z1fRKA3_i", "f(int const (&) [3])"},
      {"_Z1fPFviE", "f(void (*)(int))"},
      {"_Z1fPFPFivEvE", "f(int (*(*)())())"},
      {"_Z1fM1AFvvE", "f(void (A::*)())"},
      {"_Z1fM1AKFvvE", "f(void (A::*)() const)"},
      {"_Z1fM1AFvvRE", "f(void (A::*)() &)"},
      {"_Z1fM1Ai", "f(int A::*)"},
      {"_Z1fPVKi", "f(int const volatile*)"},
      {"_Z1fPri", "f(int restrict*)"},
      {"_Z1fRKi", "f(int const&)"},
      {"_Z1fOi", "f(int&&)"},
      {"_Z1fCd", "f(double _Complex)"},
      {"_Z1fGd", "f(double _Imaginary)"},
      {"_Z1fDv4_f", "f(float __vector(4))"},
      {"_Z1fU8__vectori", "f(int __vector)"},
      {"_Z1fu3foo", "f(foo)"},
      {"_Z1fabcdefghijlmnostvwxyz",
       "f(signed char, bool, char, double, long double, float, __float128, unsigned char, int, "
       "unsigned int, long, unsigned long, __int128, unsigned __int128, short, unsigned short, "
       "void, wchar_t, long long, unsigned long long, ...)"},
      {"_Z1fDfDdDeDhDuDsDiDn",
       "f(decimal32, decimal64, decimal128, half, char8_t, char16_t, char32_t, decltype(nullptr))"},
      {"_Z1fDF16_DF64xDF16b", "f(_Float16, _Float64x, std::bfloat16_t)"},
      {"_Z1fPDoFvvE", "f(void (*)() noexcept)"},
      {"_Z1fPDOLb1EEFvvE", "f(void (*)() noexcept(true))"},
      {"_Z1fPDxFvvE", "f(void (*)() transaction_safe)"},
      {"_Z1fPDwiEFvvE", "f(void (*)() throw(int))"},
      {"_Z1fPFvvEPFivE", "f(void (*)(), int (*)())"},
      // S_ is A, S0_ is A*, S1_ is B.
      {"_Z1fP1A1BS_S0_S1_", "f(A*, B, A, A*, B)"},
  };
  check_itanium_rows(rows, DEMANGLE_PARAMS);
}

TEST(CpDemangle, TemplatesAndParameters) {
  static const row rows[] = {
      {"_Z1fIiEvT_", "void f<int>(int)"},
      {"_Z1fI1BIiEEvv", "void f<B<int> >()"},
      {"_ZltI1AEbRKT_S3_", "bool operator< <A>(A const&, A const&)"},
      {"_ZN3FooIiE3barIcEEvT_", "void Foo<int>::bar<char>(char)"},
      {"_ZSt4moveIRiEONSt16remove_referenceIT_E4typeEOS2_",
       "std::remove_reference<int&>::type&& std::move<int&>(int&)"},
      {"_Z1fIRiEvOT_", "void f<int&>(int&)"},
      {"_Z1fIOiEvOT_", "void f<int&&>(int&&)"},
      {"_Z1fIOiEvRT_", "void f<int&&>(int&)"},
      {"_Z1fIKiEvRT_", "void f<int const>(int const&)"},
      {"_Z1fIJidEEvDpT_", "void f<int, double>(int, double)"},
      {"_Z1fIJEEvDpT_", "void f<>()"},
      // An item that prints nothing (an empty pack) brings no ", ", first,
      // in the middle or last, in every list the printer writes.
      {"_Z1fIJEEvDpT_i", "void f<>(int)"},
      {"_Z1fIiJEEvv", "void f<int>()"},
      {"_Z1fIJEiEvv", "void f<int>()"},
      {"_Z1fIiJEcEvv", "void f<int, char>()"},
      {"_Z1fIJEJEEvv", "void f<>()"},
      {"_Z1fIJEiEviDpT_", "void f<int>(int)"},
      {"_Z1fIJEJiEEvDpT_DpT0_", "void f<int>(int)"},
      {"_Z1fIJEJiEEviDpT_DpT0_i", "void f<int>(int, int, int)"},
      {"_Z1hIJEEPDwDpT_iEFivEPDwiS1_EFivE", "int (*h<>(int (*)() throw(int)))() throw(int)"},
      {"_Z1fIJEEDTcl1gspT_Li1EEEv", "decltype (g(1)) f<>()"},
      {"_Z1fIJJEiEEvDpT_", "void f<int>(int)"},
      {"_Z1fIJidEEvDpPT_", "void f<int, double>(int*, double*)"},
      {"_ZN1AcvT_IiEEv", "A::operator int<int>()"},
      {"_Z1fIiEPFT_vEv", "int (*f<int>())()"},
      {"_ZN1AIiEC1Ev", "A<int>::A()"},
      {"_Z1fILi5EEvv", "void f<5>()"},
      {"_Z1fIXadL_ZN1A1fEvEEEvv", "void f<&A::f>()"},
      {"_Z1fIL_Z1gvEEvv", "void f<g()>()"},
      {"_Z1fIiQ1CIT_EEvv", "void f<int>() requires C<int>"},
      {"_Z1fIiEvvQ1CIiE", "void f<int>() requires C<int>"},
  };
  check_itanium_rows(rows, DEMANGLE_PARAMS);
}

TEST(CpDemangle, ExpressionsAndLiterals) {
  static const row rows[] = {
      {"_Z1fILi5EEvv", "void f<5>()"},
      {"_Z1fILj5EEvv", "void f<5u>()"},
      {"_Z1fILl5ELm5ELx5ELy5EEvv", "void f<5l, 5ul, 5ll, 5ull>()"},
      {"_Z1fILln5EEvv", "void f<-5l>()"},
      {"_Z1fILb1ELb0EEvv", "void f<true, false>()"},
      {"_Z1fILb2EEvv", "void f<(bool)2>()"},
      {"_Z1fILc65EEvv", "void f<(char)65>()"},
      {"_Z1fILd4010000000000000EEvv", "void f<(double)[4010000000000000]>()"},
      {"_Z1fIL1E3EEvv", "void f<(E)3>()"},
      {"_Z1fILDnEEvv", "void f<decltype(nullptr)>()"},
      {"_Z1fIiEDTcl1gfp_EET_", "decltype (g({parm#1})) f<int>(int)"},
      {"_Z1fIiEDTcl1gfp_fp_EET_", "decltype (g({parm#1}, {parm#1})) f<int>(int)"},
      {"_Z1fIiEDTplfp_fp_ET_", "decltype ({parm#1}+{parm#1}) f<int>(int)"},
      {"_Z1fIiEDTgtfp_fp_ET_", "decltype (({parm#1}>{parm#1})) f<int>(int)"},
      {"_Z1fIiEDTqufp_fp_fp_ET_", "decltype ({parm#1}?{parm#1} : {parm#1}) f<int>(int)"},
      {"_Z1fIiEDTixfp_Li0EET_", "decltype ({parm#1}[0]) f<int>(int)"},
      {"_Z1fIiEDTppfp_ET_", "decltype (++{parm#1}) f<int>(int)"},
      {"_Z1fIiEDTpp_fp_ET_", "decltype ({parm#1}++) f<int>(int)"},
      {"_Z1fIiEDTngfp_ET_", "decltype (-{parm#1}) f<int>(int)"},
      {"_Z1fIiEDTscT_fp_ET_", "decltype (static_cast<int>({parm#1})) f<int>(int)"},
      {"_Z1fIiEDTcvT_fp_ET_", "decltype ((int){parm#1}) f<int>(int)"},
      {"_Z1fIiEDTcvT__EEv", "decltype ((int)()) f<int>()"},
      {"_Z1fIiEDTstT_Ev", "decltype (sizeof (int)) f<int>()"},
      {"_Z1fIiEDTszfp_ET_", "decltype (sizeof {parm#1}) f<int>(int)"},
      {"_Z1fIiEDTatT_Ev", "decltype (alignof (int)) f<int>()"},
      {"_Z1fIiEDTnxfp_ET_", "decltype (noexcept({parm#1})) f<int>(int)"},
      {"_Z1fIiEDTtrEv", "decltype (throw) f<int>()"},
      {"_Z1fIiEDTtwfp_ET_", "decltype (throw {parm#1}) f<int>(int)"},
      {"_Z1fIiEDTnw_T_EEv", "decltype (new int) f<int>()"},
      {"_Z1fIiEDTnw_T_piEEv", "decltype (new int()) f<int>()"},
      {"_Z1fIiEDTnw_T_pifp_EET_", "decltype (new int({parm#1})) f<int>(int)"},
      {"_Z1fIiEDTnwfp__T_ilEET_", "decltype (new ({parm#1}) int{}) f<int>(int)"},
      {"_Z1fIiEDTgsnw_T_EEv", "decltype (::new int) f<int>()"},
      {"_Z1fIiEDTtlT_EEv", "decltype (int{}) f<int>()"},
      {"_Z1fIiEDTilfp_fp_EET_", "decltype ({{parm#1}, {parm#1}}) f<int>(int)"},
      {"_Z1fIiEDTu3fooXfp_EEET_", "decltype (foo({parm#1})) f<int>(int)"},
      {"_Z1fIiEDTsr1A1xEv", "decltype (A::x) f<int>()"},
      {"_Z1fIiEDTsrT_1xEv", "decltype (int::x) f<int>()"},
      // The older unresolved-name form: a prefix ended by 'E'.
      {"_Z1fIiEDTsr1A1BE1xEv", "decltype (A::B::x) f<int>()"},
      {"_ZN1S1fEDTdtdefpT1xE", "S::f(decltype ((*this).x))"},
      {"_ZN1S1fEDTptfpT1xE", "S::f(decltype (this->x))"},
      {"_Z1fIJiiEEDTflplfp_EDpT_", "decltype ((...+{parm#1})) f<int, int>(int, int)"},
      {"_Z1fIJiiEEDTfrplfp_EDpT_", "decltype (({parm#1}+...)) f<int, int>(int, int)"},
      {"_Z1fIJiiEEDTfLpl1afp_EDpT_", "decltype ((a+...+{parm#1})) f<int, int>(int, int)"},
      {"_Z1fIJiiEEDTsZT_EDpT_", "decltype (2) f<int, int>(int, int)"},
      {"_Z1fIJiiEEDTsPDpT_EEDpT_", "decltype (2) f<int, int>(int, int)"},
      {"_Z1fIiEDTtl1Adi1xLi1EEEv", "decltype (A{.x=(1)}) f<int>()"},
      {"_Z1fIiEDTtl1AdxLi0ELi1EEEv", "decltype (A{[0]=(1)}) f<int>()"},
      {"_Z1fIiEDTtl1AdXLi0ELi2ELi1EEEv", "decltype (A{[0 ... 2]=(1)}) f<int>()"},
      {"_Z1fIiEvPAplLi1ELi2E_i", "void f<int>(int (*) [(1)+(2)])"},
  };
  check_itanium_rows(rows, DEMANGLE_PARAMS);
}

TEST(CpDemangle, LambdasUnnamedTypesAndClones) {
  static const row rows[] = {
      {"_ZZ1fvENKUlvE_clEv", "f()::{lambda()#1}::operator()() const"},
      {"_ZZ1fvENKUliE0_clEi", "f()::{lambda(int)#2}::operator()(int) const"},
      {"_ZZ1fvENKUlT_E_clIiEEDaS_",
       "auto f()::{lambda(auto:1)#1}::operator()<int>(int) const"},
      {"_ZZ1fvENKUlTyT_E_clIiEEDaS_",
       "auto f()::{lambda<typename $T0>($T0)#1}::operator()<int>(int) const"},
      {"_ZZ1fvENKUlTyTnT_vE_clEv",
       "f()::{lambda<typename $T0, $T0 $N1>()#1}::operator()() const"},
      {"_ZZ1fvENKUlTtTyEvE_clEv",
       "f()::{lambda<template<typename> class $TT0>()#1}::operator()() const"},
      {"_ZN1AUt_E", "A::{unnamed type#1}"},
      {"_Z1fN1AUt0_E", "f(A::{unnamed type#2})"},
      {"_Z1fv.cold", "f() [clone .cold]"},
      {"_Z1fv.isra.0.cold", "f() [clone .isra.0] [clone .cold]"},
      {"_Z1fv.constprop.1.2", "f() [clone .constprop.1.2]"},
  };
  check_itanium_rows(rows, DEMANGLE_PARAMS);
}

TEST(CpDemangle, SpecialNames) {
  static const row rows[] = {
      {"_ZTV1A", "vtable for A"},
      {"_ZTT1A", "VTT for A"},
      {"_ZTI1A", "typeinfo for A"},
      {"_ZTS1A", "typeinfo name for A"},
      {"_ZTF1A", "typeinfo fn for A"},
      {"_ZTJ1A", "java Class for A"},
      {"_ZTC1B0_1A", "construction vtable for A-in-B"},
      {"_ZThn8_N1B1fEv", "non-virtual thunk to B::f()"},
      {"_ZTv0_n24_N1B1fEv", "virtual thunk to B::f()"},
      {"_ZTchn8_h4_N1B1fEv", "covariant return thunk to B::f()"},
      {"_ZThn8_Thn4_N1B1fEv", "non-virtual thunk to non-virtual thunk to B::f()"},
      {"_ZGVZ1fvE1x", "guard variable for f()::x"},
      {"_ZTH1x", "TLS init function for x"},
      {"_ZTW1x", "TLS wrapper function for x"},
      {"_ZGR1x0", "reference temporary #0 for x"},
      {"_ZGA1fv", "hidden alias for f()"},
      {"_ZGTt1fv", "transaction clone for f()"},
      {"_ZGTn1fv", "non-transaction clone for f()"},
      {"_ZTAXtl1ALi1EEE", "template parameter object for A{1}"},
      {"_ZGIW3foo", "initializer for module foo"},
      {"_ZGIW3fooW3bar", "initializer for module foo.bar"},
      {"_ZGr5_a$Sb", "java resource a/b"},
      {"_ZGr8_x$_y$$z", "java resource x.y$z"},
      {"_GLOBAL__I__Z1fv", "global constructors keyed to f()"},
      {"_GLOBAL__D_foo", "global destructors keyed to foo"},
      {"_GLOBAL_$I_bar", "global constructors keyed to bar"},
      {"_GLOBAL_$I$bar", "<null>"},
      {"_GLOBAL__I__ZTV1A", "global constructors keyed to vtable for A"},
      {"_GLOBAL__I__Z1fv.junk", "global constructors keyed to f()"},
      {"_GLOBAL__I_", "<null>"},
      {"_GLOBAL__X_foo", "<null>"},
  };
  check_itanium_rows(rows, DEMANGLE_PARAMS);
}

TEST(CpDemangle, RejectsMalformedNames) {
  static const char *const bad[] = {
      "",            "f",           "_Z",          "_Z1",         "_Z5abc",      "_Z0v",
      "_Z1fS_",      "_Z1fS0_",     "_ZN1A",       "_Z1fT_",
      "_Z1fPFvE",    "_ZTX1A",      "_ZGX",        "_Z1fv!",
      "_Z1fILi5",    "_ZC1v",       "_ZTc1A",      "_Z1fZ",       "_ZGr10_abc",
      "_ZGr1_",      "_ZGr3_a$x",   "_ZGr2_$",     "_Z1fDq",      "_ZTCi0_",     "_Z1fSz",
      "_Z1fUl",      "_Z1fUt",      "_Zv2_x",      "_Z1fIiEDTv2_1xfp_fp_EET_",    "_Z1fTn_",
      "_Z1fA_",      "_Z1fDF8b",    "_Z1fI1AILi5EEEvL",
  };
  for (const char *m : bad) EXPECT_EQ(demangle(m), "<null>") << m;
  // Names that only a bare-type reading would accept.
  EXPECT_EQ(demangle("i"), "<null>");
  EXPECT_EQ(demangle("1A"), "<null>");
}

TEST(CpDemangle, NameOnlyWithoutParams) {
  static const row rows[] = {
      {"_Z1fv", "f"},
      {"_ZNK1A1fEv", "A::f"},
      {"_ZNKR1A1fEv", "A::f"},
      {"_Z1fIiEvT_", "f<int>"},
      {"_ZN1AC1Ev", "A::A"},
      {"_ZZ1fvENK1A1gEv", "f()::A::g"},
      {"_Z1fv.cold", "f"},
      {"_Z1fvtrailing junk", "f"},
      {"_ZTV1A", "vtable for A"},
      {"_ZThn8_N1B1fEv", "non-virtual thunk to B::f()"},
  };
  check_itanium_rows(rows, 0);
}

TEST(CpDemangle, VerboseStandardSubstitutions) {
  static const row rows[] = {
      {"_Z1fSs", "f(std::basic_string<char, std::char_traits<char>, std::allocator<char> >)"},
      {"_Z1fSi", "f(std::basic_istream<char, std::char_traits<char> >)"},
      {"_Z1fSo", "f(std::basic_ostream<char, std::char_traits<char> >)"},
      {"_Z1fSd", "f(std::basic_iostream<char, std::char_traits<char> >)"},
      {"_Z1fSaIiE", "f(std::allocator<int>)"},
      {"_ZNSs4sizeEv",
       "std::basic_string<char, std::char_traits<char>, std::allocator<char> >::size()"},
  };
  check_itanium_rows(rows, DEMANGLE_PARAMS | DEMANGLE_VERBOSE);
  EXPECT_EQ(demangle("_ZNSs4sizeEv"), "std::string::size()");
}

TEST(CpDemangle, BareTypes) {
  static const row rows[] = {
      {"i", "int"},
      {"PKc", "char const*"},
      {"PFivE", "int (*)()"},
      {"FvvE", "void ()"},
      {"A10_i", "int [10]"},
      {"KA3_i", "int const [3]"},
      {"St6vectorIiSaIiEE", "std::vector<int, std::allocator<int> >"},
      {"N1A1BE", "A::B"},
      {"M1AFviE", "void (A::*)(int)"},
  };
  check_itanium_rows(rows, DEMANGLE_TYPES | DEMANGLE_PARAMS);
  EXPECT_EQ(demangle("ixyz", DEMANGLE_TYPES), "int");
  EXPECT_EQ(demangle("ixyz", DEMANGLE_TYPES | DEMANGLE_PARAMS), "<null>");
  EXPECT_EQ(demangle("_Z1fv", DEMANGLE_TYPES | DEMANGLE_PARAMS), "f()");
}

TEST(CpDemangle, ReturnTypePlacement) {
  EXPECT_EQ(demangle("_Z1fIiEvT_", DEMANGLE_PARAMS | DEMANGLE_NO_RETURN), "f<int>(int)");
  EXPECT_EQ(demangle("_Z1fIiEPFivEv", DEMANGLE_PARAMS | DEMANGLE_NO_RETURN), "f<int>()");
  // The option applies to the outer function only.
  EXPECT_EQ(demangle("_Z1fIiEvPFivE", DEMANGLE_PARAMS | DEMANGLE_NO_RETURN),
            "f<int>(int (*)())");
  EXPECT_EQ(demangle("_Z1fIiEvT_", DEMANGLE_PARAMS | DEMANGLE_RETURN_LAST), "f<int>(int)void");
}

TEST(CpDemangle, JavaStyle) {
  static const row rows[] = {
      {"_ZN4java4lang6String6lengthEv", "java.lang.String.length()"},
      {"_ZN3Foo3barEJiv", "Foo.bar()int"},
      {"_ZN3Foo3bazEPN4java4lang6StringE", "Foo.baz(java.lang.String)"},
      {"_ZN3Foo3quxEP6JArrayIiE", "Foo.qux(int[])"},
      {"_ZN3Foo1fEbcwxj", "Foo.f(boolean, byte, char, long, unsigned)"},
      {"_ZN3Foo8a__U41_bEv", "Foo.aAb()"},
      {"_ZN3Foo9a__U141_bEv", "Foo.a__U141_b()"},
      {"_ZN3Foo8a__U4X_bEv", "Foo.a__U4X_b()"},
      {"_ZN3Foo7a__U0_bEv", "Foo.a__U0_b()"},
      {"_ZN3Foo3bar$Ei", "Foo.bar(int)"},
      {"_ZZN3Foo1fEvE1x", "Foo.f().x"},
  };
  for (const row &r : rows) {
    text_ptr out(dm_java_decode(r.mangled));
    EXPECT_STREQ(out.get(), r.expected) << r.mangled;
  }
  // '$' after an identifier is skipped only in the Java presentation.
  EXPECT_EQ(demangle("_ZN3Foo3bar$Ei"), "<null>");
}

// ---- Limits ----------------------------------------------------------------

std::string repeat(const std::string &s, size_t n) {
  std::string r;
  r.reserve(s.size() * n);
  for (size_t i = 0; i < n; i++) r += s;
  return r;
}

std::string long_name(size_t total) {
  // "_Z" <digits> <identifier> "v" of exactly `total` characters.
  size_t id = total - 2 - 4 - 1;
  return "_Z" + std::to_string(id) + std::string(id, 'a') + "v";
}

TEST(CpDemangleLimits, LengthCap) {
  std::string ok = long_name(1024), over = long_name(1025);
  ASSERT_EQ(ok.size(), 1024u);
  ASSERT_EQ(over.size(), 1025u);
  EXPECT_EQ(demangle(ok), std::string(1017, 'a') + "()");
  EXPECT_EQ(demangle(over), "<null>");
  EXPECT_EQ(demangle(over, DEMANGLE_PARAMS | DEMANGLE_NO_DEPTH_LIMIT), std::string(1018, 'a') + "()");
}

// Each group of template arguments repeats the previous substitution twice,
// doubling the text per group.
std::string doubling_name(int groups) {
  auto sub = [](int id) {
    if (id == 0) return std::string("S_");
    std::string digits;
    for (int n = id - 1;; n /= 36) {
      digits.insert(digits.begin(), "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"[n % 36]);
      if (n < 36) break;
    }
    return "S" + digits + "_";
  };
  // S_ = A, S0_ = B, S1_ = B<A, A>, S2_ = B<S1_, S1_> ...
  std::string s = "_Z1f1A1BIS_S_E";
  for (int i = 0; i < groups; i++) s += "S0_I" + sub(2 + i) + sub(2 + i) + "E";
  return s;
}

std::string doubling_text(int level) {
  if (level == 0) return "A";
  std::string inner = doubling_text(level - 1);
  return "B<" + inner + ", " + inner + (inner.back() == '>' ? " >" : ">");
}

TEST(CpDemangleLimits, ExponentialOutputIsBounded) {
  std::string expected = "f(A";
  for (int level = 1; level <= 13; level++) expected += ", " + doubling_text(level);
  expected += ")";
  EXPECT_EQ(demangle(doubling_name(12)), expected);
  // Past a megabyte of text there is no result, with or without the caps.
  EXPECT_EQ(demangle(doubling_name(60)), "<null>");
  EXPECT_EQ(demangle(doubling_name(60), DEMANGLE_PARAMS | DEMANGLE_NO_DEPTH_LIMIT), "<null>");
  EXPECT_EQ(dm_ctor_kind((doubling_name(60) + "C1Ev").c_str()), 0);
}

TEST(CpDemangleLimits, TentativeConversionArgumentsAreBounded) {
  // Each nested conversion type may be read twice; the work is bounded.
  std::string s = "_ZN1AcvT_I" + repeat("T_I", 40) + "iE" + repeat("E", 40) + "EEv";
  EXPECT_EQ(demangle(s), "<null>");
}

TEST(CpDemangleLimits, NestingIsBoundedForEveryEntryPoint) {
  const int opts = DEMANGLE_PARAMS | DEMANGLE_NO_DEPTH_LIMIT;
  const size_t n = 200000;
  EXPECT_EQ(demangle("_Z1f" + repeat("P", n) + "i", opts), "<null>");
  EXPECT_EQ(demangle("_Z1f" + repeat("Fv", n) + "v" + repeat("E", n), opts), "<null>");
  EXPECT_EQ(demangle("_Z1f" + repeat("1AI", n) + "i" + repeat("E", n), opts), "<null>");
  EXPECT_EQ(demangle("_Z1fIiEDT" + repeat("ng", n) + "fp_Ev", opts), "<null>");
  EXPECT_EQ(demangle("_Z" + repeat("Z1fvE", n) + "1xv", opts), "<null>");
  EXPECT_EQ(demangle(repeat("P", n) + "i", opts | DEMANGLE_TYPES), "<null>");
  EXPECT_EQ(dm_ctor_kind(("_ZN1AI" + repeat("P", n) + "iEC1Ev").c_str()), 0);
  EXPECT_EQ(dm_dtor_kind(("_Z" + repeat("Z1fvE", n) + "N1AD0Ev").c_str()), 0);
  // Moderate nesting still prints.
  EXPECT_EQ(demangle("_Z1f" + repeat("P", 500) + "i", opts), "f(int" + repeat("*", 500) + ")");
}

std::string nested_function_types(int depth) {
  return repeat("Fv", depth - 1) + "FvvE" + repeat("E", depth - 1);
}

TEST(CpDemangleLimits, FunctionTypeDepth) {
  // The queries have no length cap: 2,049 nested function types are
  // accepted, 2,050 are not.
  EXPECT_EQ(dm_ctor_kind(("_ZN1AI" + nested_function_types(2049) + "EC1Ev").c_str()), 1);
  EXPECT_EQ(dm_ctor_kind(("_ZN1AI" + nested_function_types(2050) + "EC1Ev").c_str()), 0);
  // Through the main driver the length cap comes first.
  EXPECT_EQ(demangle("_Z1f" + nested_function_types(3)), "f(void (void (void ())))");
  EXPECT_EQ(demangle("_Z1f" + nested_function_types(400)), "<null>");
}

// ---- Constructor and destructor queries -----------------------------------

TEST(CpDemangleQueries, ConstructorAndDestructorKinds) {
  struct query {
    const char *mangled;
    int ctor, dtor;
  };
  static const query rows[] = {
      {"_ZN1AC1Ev", 1, 0},     {"_ZN1AC2Ev", 2, 0},      {"_ZN1AC3Ev", 3, 0},
      {"_ZN1AC4Ev", 4, 0},     {"_ZN1AC5Ev", 5, 0},      {"_ZN1BCI11AEi", 1, 0},
      {"_ZN1AD0Ev", 0, 1},     {"_ZN1AD1Ev", 0, 2},      {"_ZN1AD2Ev", 0, 3},
      {"_ZN1AD4Ev", 0, 4},     {"_ZN1AD5Ev", 0, 5},      {"_ZN1AIiEC1Ev", 1, 0},
      {"_ZNSsC1Ev", 1, 0},     {"_ZZ1fvEN1AD2Ev", 0, 3}, {"_ZNK1AD1Ev", 0, 2},
      {"_Z1fv", 0, 0},         {"_ZN1A1fEv", 0, 0},      {"_ZTV1A", 0, 0},
      {"_ZN1AC6Ev", 0, 0},     {"_ZN1AD3Ev", 0, 0},      {"not mangled", 0, 0},
      {"_ZN1AC1Ev trailing", 1, 0},
  };
  for (const query &q : rows) {
    int ctor = -1, dtor = -1;
    EXPECT_EQ(dm_ctor_dtor_kind(q.mangled, &ctor, &dtor), q.ctor || q.dtor) << q.mangled;
    EXPECT_EQ(ctor, q.ctor) << q.mangled;
    EXPECT_EQ(dtor, q.dtor) << q.mangled;
    EXPECT_EQ(dm_ctor_kind(q.mangled), q.ctor) << q.mangled;
    EXPECT_EQ(dm_dtor_kind(q.mangled), q.dtor) << q.mangled;
  }
  // A name longer than the demangling cap is still answered.
  std::string long_class(3000, 'x');
  EXPECT_EQ(dm_ctor_kind(("_ZN3000" + long_class + "C2Ev").c_str()), 2);
}

}  // namespace
