#include "tools/parvolin/remote.h"

#include <httplib.h>

#include <cstdlib>
#include <fstream>
#include <iostream>

#include "platform/ado/recordset.h"
#include "tools/callkit/component.h"
#include "tools/callkit/json_output.h"
#include "tools/callkit/values.h"
#include "tools/parvolin/arguments.h"
#include "tools/parvolin/terminal_text.h"

namespace client {
namespace {

httplib::Client Connect(const RemoteOptions& remote) {
  httplib::Client client(remote.url);
  if (!client.is_valid()) throw UsageError("--remote: '" + remote.url + "' is not a URL");
  client.set_read_timeout(300);
  return client;
}

std::string Token(const RemoteOptions& remote) {
  std::string token;
  if (!remote.token_file.empty()) {
    std::ifstream file(remote.token_file);
    if (!file) throw UsageError("--token-file: cannot read '" + remote.token_file + "'");
    std::getline(file, token);
  } else if (const char* env = std::getenv("PARVOLIN_TOKEN")) {
    token = env;
  }
  while (!token.empty() && (token.back() == '\r' || token.back() == ' ')) token.pop_back();
  if (token.empty())
    throw UsageError(
        "--remote needs a token: $PARVOLIN_TOKEN or --token-file "
        "(`parvolin --remote URL login NAME` prints one)");
  return token;
}

std::string Message(const httplib::Response& res) {
  Json body = Json::parse(res.body, nullptr, false);
  if (body.is_object() && body.contains("message") && body["message"].is_string())
    return body["message"].get<std::string>();
  return "HTTP " + std::to_string(res.status);
}

// A recordset's JSON form, {"fields": [...], "rows": [[...]]}, as a recordset again.
bool IsRecordsetJson(const Json& value) {
  return value.is_object() && value.size() == 2 && value.contains("fields") &&
         value["fields"].is_array() && value.contains("rows") && value["rows"].is_array();
}

com::Variant RemoteValue(const Json& value) {
  if (!IsRecordsetJson(value)) return value.is_null() ? com::Variant() : JsonToVariant(value);
  std::vector<ado::Column> columns;
  for (const Json& name : value["fields"])
    columns.push_back({com::Utf8ToUtf16(name.get<std::string>()), adVariant});
  std::vector<com::Variant> cells;
  for (const Json& row : value["rows"])
    for (const Json& cell : row)
      cells.push_back(cell.is_null() ? com::Variant(com::kNull) : JsonToVariant(cell));
  com::ComPtr<_Recordset> recordset =
      ado::MakeRecordset(std::move(columns), std::move(cells), value["rows"].size());
  return com::Variant(static_cast<IDispatch*>(recordset.Get()));
}

}  // namespace

int RunRemoteCall(const RemoteOptions& remote, const TableStyle& output, const CallRequest& request,
                  std::ostream& out, std::ostream& err) {
  const bool json = output.format == Format::kJson;
  Component component;
  const com::MethodDesc& method = FindMethod(component, request.method);
  // sProsString is the host's to build: a placeholder stands in for it here and is not sent.
  std::vector<std::string> texts = {""};
  texts.insert(texts.end(), request.args.begin(), request.args.end());
  if (texts.size() != method.params.size())
    throw UsageError(Utf8(method.name) + " takes " +
                     std::to_string(method.params.empty() ? 0 : method.params.size() - 1) +
                     " argument(s) after the sProsString that the host builds (" +
                     callkit::ParameterNames(method, 1) + "), got " +
                     std::to_string(request.args.size()));
  // Converted here as in process too, so that a value that does not fit is refused in the
  // tool's words before anything is sent.
  const std::vector<Json> values = ArgumentValues(method, texts);
  ConvertArguments(method, values);
  Json body = Json::object();
  for (std::size_t i = 1; i < method.params.size(); ++i)
    body[Utf8(method.params[i].name)] = values[i];

  httplib::Client client = Connect(remote);
  httplib::Headers headers = {{"Authorization", "Bearer " + Token(remote)}};
  httplib::Result res =
      client.Post("/api/v1/" + Utf8(method.name), headers, body.dump(), "application/json");
  if (!res)
    throw ToolError("cannot reach the host " + remote.url + ": " + httplib::to_string(res.error()));
  if (res->status == 400) throw UsageError(Message(*res));
  if (res->status != 200 && res->status != 422)
    throw ToolError("the host " + remote.url + " refused the call (" + std::to_string(res->status) +
                    "): " + Message(*res));
  if (json) {
    out << res->body;  // the same text the call prints in process
    return res->status == 200 ? 0 : kExitFailure;
  }
  Json outcome = Json::parse(res->body);
  if (res->status == 422) {
    const Json& error = outcome["error"];
    err << "error " << error["hresult"].get<std::string>() << ": "
        << EscapeControls(error["description"].get<std::string>()) << '\n';
    return kExitFailure;
  }
  com::Variant result = RemoteValue(outcome["result"]);
  std::vector<OutValue> outs;
  if (outcome.contains("out"))
    for (const auto& [name, value] : outcome["out"].items())
      outs.push_back({com::Utf8ToUtf16(name), RemoteValue(value)});
  WriteTableOutcome(out, err, result.Raw(), method.result.vt != VT_EMPTY, outs, output);
  return 0;
}

int RunRemoteLogin(const RemoteOptions& remote, const std::string& name, std::ostream& out) {
  std::string password;
  std::getline(std::cin, password);
  if (!password.empty() && password.back() == '\r') password.pop_back();
  httplib::Client client = Connect(remote);
  httplib::Result res = client.Post(
      "/api/v1/login", Json{{"name", name}, {"password", password}}.dump(), "application/json");
  if (!res)
    throw ToolError("cannot reach the host " + remote.url + ": " + httplib::to_string(res.error()));
  if (res->status != 200)
    throw ToolError("the host " + remote.url + " refused the login (" +
                    std::to_string(res->status) + "): " + Message(*res));
  out << Json::parse(res->body)["token"].get<std::string>() << '\n';
  return 0;
}

}  // namespace client
