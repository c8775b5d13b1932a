// {fmt}'s compiled part, once for the whole program. Every other file includes <fmt/format.h>
// without FMT_HEADER_ONLY and calls these definitions, so that the float formatter and the
// format-string interpreter are not copied into each object that formats. Debian ships {fmt}
// compiled only as a shared library, which would be one more library to load at every start.
#include <fmt/format-inl.h>

// The instantiations of {fmt} 9's own format.cc; another major version declares others.
#if FMT_VERSION / 10000 != 9
#error "the instantiations below are those of {fmt} 9"
#endif

FMT_BEGIN_NAMESPACE
namespace detail {

template FMT_API auto dragonbox::to_decimal(float x) noexcept -> dragonbox::decimal_fp<float>;
template FMT_API auto dragonbox::to_decimal(double x) noexcept -> dragonbox::decimal_fp<double>;

template FMT_API auto thousands_sep_impl(locale_ref) -> thousands_sep_result<char>;
template FMT_API auto decimal_point_impl(locale_ref) -> char;
template FMT_API void buffer<char>::append(const char*, const char*);
template FMT_API void vformat_to(buffer<char>&, string_view, basic_format_args<FMT_BUFFER_CONTEXT(char)>, locale_ref);

template FMT_API auto thousands_sep_impl(locale_ref) -> thousands_sep_result<wchar_t>;
template FMT_API auto decimal_point_impl(locale_ref) -> wchar_t;
template FMT_API void buffer<wchar_t>::append(const wchar_t*, const wchar_t*);

}  // namespace detail
FMT_END_NAMESPACE
