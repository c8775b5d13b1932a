// Commands that are not built yet answer with a plain failure.
#include "commands/enroll.hpp"
#include "commands/helpers.hpp"
#include "commands/logout.hpp"
#include "commands/models.hpp"
#include "commands/status.hpp"

namespace velmora {

// Each function here ignores whatever options it is given and returns an error Result whose fixed
// text names the command, so nothing is read, sent or stored.
Result<void> run_token(const TokenCommand&) { return failure("token is not available yet"); }
Result<void> run_otel_headers(const OtelHeadersCommand&) { return failure("otel-headers is not available yet"); }
Result<void> run_models(const ModelsCommand&) { return failure("models is not available yet"); }
Result<void> run_enroll(const EnrollCommand&) { return failure("enroll is not available yet"); }
// The empty parameter list has to match commands/status.hpp: an added parameter would define an
// overload and leave the declared function without a body.
Result<void> run_status() { return failure("status is not available yet"); }
Result<void> run_logout(const LogoutCommand&) { return failure("logout is not available yet"); }

}  // namespace velmora
