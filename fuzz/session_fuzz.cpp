// The stored session record: read, written, and read back.

#include <cstddef>
#include <cstdint>

#include "fuzz_check.hpp"
#include "lib/store/session.hpp"

namespace velmora::fuzz {
namespace {

// The names a record message may mention, handed to is_record_message; a field added to the stored
// record belongs here too.
constexpr std::initializer_list<std::string_view> k_session_names = {"jwt", "refresh_token", "token_endpoint",
                                                                     "issued_at", "expires_at"};

// Takes a session that was already read, so the fuzz input's own spelling plays no part: both the
// compact and the pretty form have to give back an equal session.
void check_round_trip(const Session& session) {
  const std::string compact = session_to_json(session);
  auto back = session_from_json(compact);
  // The arguments are evaluated before check runs, so error() is asked for only when there is one.
  check(back.has_value(), "written session does not read back", back ? "" : back.error().message);
  check(*back == session, "written session reads back otherwise");
  auto pretty = session_from_json(write_pretty(session_to_json_value(session)));
  check(pretty && *pretty == session, "pretty session reads back otherwise");
}

}  // namespace
}  // namespace velmora::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora;
  auto session = session_from_json(fuzz::as_text(data, size));
  if (!session) {
    const std::string& m = session.error().message;
    fuzz::check(session.error().kind == ErrorKind::failure, "session error kind");
    // A refusal comes from one of two stages, the JSON reader or the record rules, and its message
    // has to be one that either stage is known to give.
    fuzz::check(fuzz::is_reader_message(m) || fuzz::is_record_message(m, fuzz::k_session_names), "session message", m);
    return 0;
  }
  fuzz::check_round_trip(*session);
  (void)session_identity(*session);
  return 0;
}
