#include "gateway/device_sign_in.hpp"

namespace velmora {

Result<Session> device_sign_in(const std::string&, NoBrowser) { return failure("login is not available yet"); }
bool open_browser(std::string_view) { return false; }

}  // namespace velmora
