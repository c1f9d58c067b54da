// Itanium C++ demangler on real names: a sample of the symbols of protobuf,
// gRPC, ICU, clang, GoogleTest and our own objects (the bench/unravel corpus),
// each with its text worked out by hand, under unravel's default options and
// under -p (no parameters) and -i (no verbose standard substitutions).
#include <gtest/gtest.h>

#include <string>

#include "demangle_result.h"
#include "util/demangle/demangle.h"

namespace {

constexpr int unravel_default = DEMANGLE_PARAMS | DEMANGLE_BIT2 | DEMANGLE_VERBOSE;
constexpr int unravel_p = unravel_default & ~DEMANGLE_PARAMS;
constexpr int unravel_i = unravel_default & ~DEMANGLE_VERBOSE;

using row = itanium_row;

// The full text of std::string's template, which several names spell out.
#define STR "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >"

}  // namespace

TEST(CpDemangleReal, SpecialNames) {
  static const row rows[] = {
      {"_ZTVSi", "vtable for std::basic_istream<char, std::char_traits<char> >"},
      {"_ZTIN4grpc8internal8CallNoOpILi2EEE", "typeinfo for grpc::internal::CallNoOp<2>"},
      {"_ZTIN5clang4Sema18BoundTypeDiagnoserIJEEE", "typeinfo for clang::Sema::BoundTypeDiagnoser<>"},
      {"_ZTSFPKcvE", "typeinfo name for char const* ()"},
      {"_ZTIFvPFviEE", "typeinfo for void (void (*)(int))"},
      {"_ZTIKFvRKN5clang4ento9CallEventERNS0_14CheckerContextEE",
       "typeinfo for void (clang::ento::CallEvent const&, clang::ento::CheckerContext&) const"},
      {"_ZTIFvP8_IO_FILES0_RA32767_cRFvPKcEE",
       "typeinfo for void (_IO_FILE*, _IO_FILE*, char (&) [32767], void (&)(char const*))"},
      {"_ZTCN5clang7targets15RISCVTargetInfoE0_NS_10TargetInfoE",
       "construction vtable for clang::TargetInfo-in-clang::targets::RISCVTargetInfo"},
      {"_ZThn8_N4grpc6ServerD0Ev", "non-virtual thunk to grpc::Server::~Server()"},
      {"_ZGVZN5clang12TargetCXXABI9getABIMapEvE6ABIMap",
       "guard variable for clang::TargetCXXABI::getABIMap()::ABIMap"},
      {"_ZTHN9grpc_core7ExecCtx9exec_ctx_E", "TLS init function for grpc_core::ExecCtx::exec_ctx_"},
      {"_ZTW21__sancov_lowest_stack", "TLS wrapper function for __sancov_lowest_stack"},
      // The reference temporary's number ends without a '_'; the one left
      // over makes the name incomplete when parameters are read.
      {"_ZGRN4grpc6Status2OKE_", "<null>"},
  };
  check_itanium_rows(rows, unravel_default);
}

TEST(CpDemangleReal, TemplatesAndStandardNames) {
  static const row rows[] = {
      {"_ZSt4cout", "std::cout"},
      {"_ZNKSt11logic_error4whatEv", "std::logic_error::what() const"},
      {"_ZNSolsEi", "std::basic_ostream<char, std::char_traits<char> >::operator<<(int)"},
      // "Sd" before a constructor: the constructor takes the class's own name.
      {"_ZNSdC2Ev", "std::basic_iostream<char, std::char_traits<char> >::basic_iostream()"},
      {"_ZN6google8protobuf8internal9AlignFailILm4EEEvm",
       "void google::protobuf::internal::AlignFail<4ul>(unsigned long)"},
      {"_ZN5clang4ento15CheckerRegistry19resolveDependenciesILb1EEEvv",
       "void clang::ento::CheckerRegistry::resolveDependencies<true>()"},
      {"_ZNSt15_Sp_counted_ptrIDnLN9__gnu_cxx12_Lock_policyE2EE10_M_disposeEv",
       "std::_Sp_counted_ptr<decltype(nullptr), (__gnu_cxx::_Lock_policy)2>::_M_dispose()"},
      {"_ZN4llvm11erase_valueINS_13TinyPtrVectorIPN5clang6ModuleEEEDnEEvRT_T0_",
       "void llvm::erase_value<llvm::TinyPtrVector<clang::Module*>, decltype(nullptr)>"
       "(llvm::TinyPtrVector<clang::Module*>&, decltype(nullptr))"},
      // An empty pack after the last argument leaves no ", ".
      {"_ZN4llvm15AnalysisManagerINS_6ModuleEJEEC1Ev",
       "llvm::AnalysisManager<llvm::Module>::AnalysisManager()"},
      // An empty pack before another argument brings no ", " either.
      {"_ZN4absl7debian36HashOfIJEJNS0_11string_viewEEEEmDpRKT0_",
       "unsigned long absl::debian3::HashOf<absl::debian3::string_view>"
       "(absl::debian3::string_view const&)"},
      {"_ZN5clang6interp15ByteCodeEmitter6emitOpIJEEEbNS0_6OpcodeEDpRKT_RKNS0_10SourceInfoE",
       "bool clang::interp::ByteCodeEmitter::emitOp<>"
       "(clang::interp::Opcode, clang::interp::SourceInfo const&)"},
      {"_ZNSt6vectorIhSaIhEE12emplace_backIJhEEEvDpOT_",
       "void std::vector<unsigned char, std::allocator<unsigned char> >::emplace_back<unsigned char>"
       "(unsigned char&&)"},
      {"_ZNSt6vectorIPcSaIS0_EE12emplace_backIJS0_EEERS0_DpOT_",
       "char*& std::vector<char*, std::allocator<char*> >::emplace_back<char*>(char*&&)"},
      // T&& with T = unsigned int const& collapses to an lvalue reference.
      {"_ZNSt5dequeIjSaIjEE16_M_push_back_auxIJRKjEEEvDpOT_",
       "void std::deque<unsigned int, std::allocator<unsigned int> >::"
       "_M_push_back_aux<unsigned int const&>(unsigned int const&)"},
      {"_ZN4llvm12is_containedIRA41_KjjEEbOT_RKT0_",
       "bool llvm::is_contained<unsigned int const (&) [41], unsigned int>"
       "(unsigned int const (&) [41], unsigned int const&)"},
      {"_ZN4llvm12hash_combineIJPvjjEEENS_9hash_codeEDpRKT_",
       "llvm::hash_code llvm::hash_combine<void*, unsigned int, unsigned int>"
       "(void* const&, unsigned int const&, unsigned int const&)"},
      {"_ZN4absl7debian34CordC1INSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEELi0EEEOT_",
       "absl::debian3::Cord::Cord<" STR ", 0>(" STR "&&)"},
      {"_ZNSt4pairIKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEES5_EC2IJOS5_EJLm0EEJEJEEERSt5"
       "tupleIJDpT_EERSA_IJDpT1_EESt12_Index_tupleIJXspT0_EEESJ_IJXspT2_EEE",
       "std::pair<" STR " const, " STR " >::pair<" STR "&&, 0ul>(std::tuple<" STR
       "&&>&, std::tuple<>&, std::_Index_tuple<0ul>, std::_Index_tuple<>)"},
  };
  check_itanium_rows(rows, unravel_default);
}

TEST(CpDemangleReal, OperatorsAndDeclarators) {
  static const row rows[] = {
      {"_Znwm", "operator new(unsigned long)"},
      {"_ZNK6icu_726LocaleeqERKS0_", "icu_72::Locale::operator==(icu_72::Locale const&) const"},
      {"_ZNK4llvm8TypeSizecvmEv", "llvm::TypeSize::operator unsigned long() const"},
      {"_ZNK9grpc_core8DurationcvNSt6chrono8durationIlSt5ratioILl1ELl1000000000EEEEEv",
       "grpc_core::Duration::operator std::chrono::duration<long, std::ratio<1l, 1000000000l> >() const"},
      // A conversion operator template: T_ and T0_ in its type are its own
      // arguments.
      {"_ZNK4absl7debian316strings_internal8SplitterINS1_13MaxSplitsImplINS0_8ByStringEEENS0_10Allow"
       "EmptyENS0_11string_viewEEcvSt4pairIT_T0_EIS7_S7_EEv",
       "absl::debian3::strings_internal::Splitter<absl::debian3::strings_internal::MaxSplitsImpl<"
       "absl::debian3::ByString>, absl::debian3::AllowEmpty, absl::debian3::string_view>::operator "
       "std::pair<absl::debian3::string_view, absl::debian3::string_view>"
       "<absl::debian3::string_view, absl::debian3::string_view>() const"},
      {"_ZNK6icu_7213OlsonTimeZone23transitionTimeInSecondsEs",
       "icu_72::OlsonTimeZone::transitionTimeInSeconds(short) const"},
      {"_ZN6icu_728Calendar13resolveFieldsEPA12_A8_Ki",
       "icu_72::Calendar::resolveFields(int const (*) [12][8])"},
      {"_ZN5clang6Parser23ParseDeclaratorInternalERNS_10DeclaratorEMS0_FvS2_E",
       "clang::Parser::ParseDeclaratorInternal(clang::Declarator&, "
       "void (clang::Parser::*)(clang::Declarator&))"},
      {"_ZN7testing8internal35HandleExceptionsInMethodIfSupportedINS_4TestEvEET0_PT_MS4_FS3_vEPKc",
       "void testing::internal::HandleExceptionsInMethodIfSupported<testing::Test, void>"
       "(testing::Test*, void (testing::Test::*)(), char const*)"},
  };
  check_itanium_rows(rows, unravel_default);
}

TEST(CpDemangleReal, Expressions) {
  static const row rows[] = {
      {"_ZN9grpc_core15metadata_detail13SetSliceValueIXadL_ZNS_24SimpleSliceBasedMetadata14MementoTo"
       "ValueENS_5SliceEEEEEvPS3_RKNS0_6BufferE",
       "void grpc_core::metadata_detail::SetSliceValue<&grpc_core::SimpleSliceBasedMetadata::"
       "MementoToValue>(grpc_core::Slice*, grpc_core::metadata_detail::Buffer const&)"},
      {"_ZN6google8protobuf8internal7memswapILi12EEENSt9enable_ifIXaageT_stmltT_Li16EEvE4typeEPcS6_",
       "std::enable_if<((12)>=(sizeof (unsigned long)))&&((12)<(16)), void>::type "
       "google::protobuf::internal::memswap<12>(char*, char*)"},
      {"_ZN4absl7debian3eqIN9grpc_core22OutlierDetectionConfigES3_EEDTcl19convertible_to_booleqdefp_"
       "defp0_EERKNS0_8optionalIT_EERKNS5_IT0_EE",
       "decltype (convertible_to_bool((*{parm#1})==(*{parm#2}))) absl::debian3::operator==<"
       "grpc_core::OutlierDetectionConfig, grpc_core::OutlierDetectionConfig>("
       "absl::debian3::optional<grpc_core::OutlierDetectionConfig> const&, "
       "absl::debian3::optional<grpc_core::OutlierDetectionConfig> const&)"},
      // After "pt" only an unqualified name may follow, not an external
      // name ("L_Z...E"), so the whole name has no result.
      {"_ZN7testing8internal11MatcherBaseINSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEE19Match"
       "AndExplainImplINS8_11ValuePolicyINS0_9EqMatcherIS7_EELb0EEEEEDTcldtclsrT_3Getfp_E15MatchAnd"
       "Explainfp0_clptfp1_L_ZNS_19MatchResultListener6streamEvEEEERKS8_RKS7_PSF_",
       "<null>"},
  };
  check_itanium_rows(rows, unravel_default);
}

TEST(CpDemangleReal, LocalNamesLambdasAndTags) {
  static const row rows[] = {
      {"_ZZ10errno_textiE6buffer", "errno_text(int)::buffer"},
      {"_ZN4grpc7VersionB5cxx11Ev", "grpc::Version[abi:cxx11]()"},
      {"_ZN7testing8internal15CodePointToUtf8B5cxx11Ej",
       "testing::internal::CodePointToUtf8[abi:cxx11](unsigned int)"},
      {"_ZN5clang7tooling6FilterB5cxx11E", "clang::tooling::Filter[abi:cxx11]"},
      // The destructor is named after the last source name, not the
      // unnamed type it belongs to.
      {"_ZN6icu_726number4impl10MicroPropsUt_D1Ev",
       "icu_72::number::impl::MicroProps::{unnamed type#1}::~MicroProps()"},
      // A lambda in a variable's initializer ('M').
      {"_ZN18grpc_ev_poll_posixMUlvE0_4_FUNEv", "grpc_ev_poll_posix::{lambda()#2}::_FUN()"},
      {"_ZZNK18grpc_ev_none_posixMUlvE_clEvENUlbE_4_FUNEb",
       "grpc_ev_none_posix::{lambda()#1}::operator()() const::{lambda(bool)#1}::_FUN(bool)"},
      {"_ZZN9grpc_core11HPackParser6String11ParseBinaryEPNS0_5InputEENKUlhE_clEh",
       "grpc_core::HPackParser::String::ParseBinary(grpc_core::HPackParser::Input*)::"
       "{lambda(unsigned char)#1}::operator()(unsigned char) const"},
      {"_ZTIZN4grpc6Server24SyncRequestThreadManager20AddUnknownSyncMethodEvEUlvE_",
       "typeinfo for grpc::Server::SyncRequestThreadManager::AddUnknownSyncMethod()::{lambda()#1}"},
      {"_ZTIZN4grpc22CallbackGenericService7HandlerEvEUlPNS_21CallbackServerContextEE_",
       "typeinfo for grpc::CallbackGenericService::Handler()::"
       "{lambda(grpc::CallbackServerContext*)#1}"},
      {"_ZTIZN9grpc_core13ClientChannel17SubchannelWrapper14WatcherWrapperD4EvEUlvE_",
       "typeinfo for grpc_core::ClientChannel::SubchannelWrapper::WatcherWrapper::~WatcherWrapper()::"
       "{lambda()#1}"},
      {"_ZTIZN4grpc22CallbackGenericService13CreateReactorEPNS_28GenericCallbackServerContextEE7Reactor",
       "typeinfo for grpc::CallbackGenericService::CreateReactor(grpc::GenericCallbackServerContext*)::"
       "Reactor"},
      // A lambda in a default argument of a const member function.
      {"_ZTSZNK5clang15LocationContext9printJsonERN4llvm11raw_ostreamEPKcjbSt8functionIFvPKS0_EEEd_UlS8_E_",
       "typeinfo name for clang::LocationContext::printJson(llvm::raw_ostream&, char const*, "
       "unsigned int, bool, std::function<void (clang::LocationContext const*)>) const::"
       "{default arg#1}::{lambda(clang::LocationContext const*)#1}"},
  };
  check_itanium_rows(rows, unravel_default);
}

TEST(CpDemangleReal, Clones) {
  static const row rows[] = {
      {"_ZN7testing4TestC2Ev.cold", "testing::Test::Test() [clone .cold]"},
      {"_ZN7testing4Test5SetUpEv.localalias", "testing::Test::SetUp() [clone .localalias]"},
      {"_ZN7testing8internalL14PrintOnOneLineEPKci.constprop.0",
       "testing::internal::PrintOnOneLine(char const*, int) [clone .constprop.0]"},
      {"_ZNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEaSEOS4_.isra.0",
       STR "::operator=(" STR "&&) [clone .isra.0]"},
      {"_ZNKSt14default_deleteINSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEEclEPS5_.part.0",
       "std::default_delete<" STR " >::operator()(" STR "*) const [clone .part.0]"},
      {"_ZN7testing8internalL17LoadFlagsFromFileERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE"
       ".isra.0.cold",
       "testing::internal::LoadFlagsFromFile(" STR " const&) [clone .isra.0] [clone .cold]"},
      // A data object takes no clone suffix: after its name only the end
      // or 'E' may follow when parameters are read.
      {"_ZN12_GLOBAL__N_15stateE.3", "<null>"},
  };
  check_itanium_rows(rows, unravel_default);
}

TEST(CpDemangleReal, WithoutParameters) {
  static const row rows[] = {
      {"_ZNSt6vectorIhSaIhEE12emplace_backIJhEEEvDpOT_",
       "std::vector<unsigned char, std::allocator<unsigned char> >::emplace_back<unsigned char>"},
      {"_ZN7testing4TestC2Ev.cold", "testing::Test::Test"},
      {"_ZNK6icu_726LocaleeqERKS0_", "icu_72::Locale::operator=="},
      {"_ZN5clang4ento15CheckerRegistry19resolveDependenciesILb1EEEvv",
       "clang::ento::CheckerRegistry::resolveDependencies<true>"},
      // The enclosing function of a local name keeps its parameters.
      {"_ZZN9grpc_core11HPackParser6String11ParseBinaryEPNS0_5InputEENKUlhE_clEh",
       "grpc_core::HPackParser::String::ParseBinary(grpc_core::HPackParser::Input*)::"
       "{lambda(unsigned char)#1}::operator()"},
      {"_ZThn8_N4grpc6ServerD0Ev", "non-virtual thunk to grpc::Server::~Server()"},
      {"_ZGRN4grpc6Status2OKE_", "reference temporary #0 for grpc::Status::OK"},
      {"_ZN12_GLOBAL__N_15stateE.3", "(anonymous namespace)::state"},
  };
  check_itanium_rows(rows, unravel_p);
}

TEST(CpDemangleReal, WithoutVerbose) {
  static const row rows[] = {
      {"_ZTVSi", "vtable for std::istream"},
      {"_ZNSolsEi", "std::ostream::operator<<(int)"},
      {"_ZTIFvRKiPSoE", "typeinfo for void (int const&, std::ostream*)"},
      // A constructor or destructor still needs the full name.
      {"_ZNSdC2Ev", "std::basic_iostream<char, std::char_traits<char> >::basic_iostream()"},
  };
  check_itanium_rows(rows, unravel_i);
  EXPECT_EQ(itanium_text("_ZTIFvRKiPSoE", unravel_default),
            "typeinfo for void (int const&, std::basic_ostream<char, std::char_traits<char> >*)");
}
