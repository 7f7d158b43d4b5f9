// The connection-string reader on any text, behind a password pair of its own. The reader must
// either give settings or fail with a connection-string error; its messages never show the
// password; and the settings it gives read back the same when written out again, each value
// quoted.
#include <string>
#include <string_view>

#include "datatier/db/connection.h"
#include "datatier/db/connection_string.h"
#include "fuzz/fuzz_input.h"

namespace {

using datatier::db::ConnectionSettings;
using datatier::db::Error;
using fuzz::Require;

constexpr std::string_view kSecret = "\x01never-shown\x02";

// `value` in double quotes, a quote inside doubled.
std::string Quoted(const std::string& value) {
  std::string text = "\"";
  for (char c : value) {
    text += c;
    if (c == '"') text += c;
  }
  return text + "\"";
}

void CheckWrittenOutAgain(const ConnectionSettings& settings, const std::string& text) {
  std::string again;
  for (const auto& [key, value] : settings.values()) again += key + "=" + Quoted(value) + ";";
  ConnectionSettings reread = ConnectionSettings::Parse(again);
  Require(reread.values() == settings.values(), "settings written out read back otherwise",
          text + " -> " + again);
  for (const auto& [key, value] : settings.values())
    Require(settings.Get(key) == value, "a key does not find its own value", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string fuzzed(reinterpret_cast<const char*>(data), size);
  const std::string text = "Password='" + std::string(kSecret) + "';" + fuzzed;
  try {
    ConnectionSettings settings = ConnectionSettings::Parse(text);
    Require(settings.Get("PASSWORD") == std::string(kSecret), "the password pair was lost", text);
    CheckWrittenOutAgain(settings, text);
  } catch (const Error& e) {
    Require(e.kind() == Error::Kind::kConnectString, "the reader failed with another kind", text);
    // The fuzzed text may itself name a key like the secret, which a message may then show.
    if (fuzzed.find(kSecret) == std::string::npos)
      Require(std::string_view(e.what()).find(kSecret) == std::string_view::npos,
              "a message shows the password", e.what());
  }
  return 0;
}
