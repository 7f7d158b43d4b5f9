// The registry file reader on any bytes. A damaged file must be refused with the registry's
// read error; a file that reads must write out as text that reads back to the same tree and
// writes out unchanged again.
#include "fuzz/fuzz_input.h"
#include "platform/com/registry.h"

namespace {

constexpr HRESULT kReadError = REGDB_E_READREGDB;

// The tree, or nullopt when the text was refused as it must be.
std::optional<com::RegistryTree> ParseOrRefuse(std::string_view text) {
  try {
    return com::RegistryTree::Parse(text, "fuzz.reg");
  } catch (const com::ComError& e) {
    fuzz::Require(e.hr() == kReadError, "a bad file failed with another error", e.what());
    return std::nullopt;
  }
}

com::RegistryTree ParseOwnOutput(const std::string& written) {
  try {
    return com::RegistryTree::Parse(written, "written.reg");
  } catch (const com::ComError& e) {
    fuzz::Fail("the registry's own output does not read", std::string(e.what()) + "\n" + written);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<com::RegistryTree> tree = ParseOrRefuse(text);
  if (!tree) return 0;
  const std::string written = tree->Serialize();
  const com::RegistryTree reread = ParseOwnOutput(written);
  fuzz::Require(reread == *tree, "the written tree reads back different", written);
  fuzz::Require(reread.Serialize() == written, "writing is not stable", written);
  // The lookups walk what was read.
  for (const std::string& key : tree->SubKeys({})) {
    (void)tree->Exists(key);
    for (const std::string& below : tree->SubKeys(key)) (void)tree->Get(key + "\\" + below);
  }
  return 0;
}
