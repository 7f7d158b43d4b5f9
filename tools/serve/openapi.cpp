/*
 * Builds the OpenAPI 3.0.3 description of the host as one JSON value. The component's methods are
 * described from its interface description, so a method added there gets its path without a change
 * here; login, logout, health, session and the lists are written out by hand. ValueSchema gives
 * the shape of one value, MethodOperation puts those shapes into a request body and its answers,
 * and Schemas defines the named shapes that Ref points at.
 */
#include "tools/serve/openapi.h"

#include "tools/serve/lists.h"

namespace serve {
namespace {

using callkit::Json;

// The name is not checked: it must be a key of what Schemas returns, or the reference leads
// nowhere. The double braces matter here and throughout: a braced list becomes a JSON object only
// when each element is itself a pair that starts with a string. With single braces this would be
// an array of two strings.
Json Ref(std::string_view name) {
  return {{"$ref", "#/components/schemas/" + std::string(name)}};
}

// The JSON shape of a parameter or result, as the host reads and writes it.
Json ValueSchema(const com::ParamDesc& p) {
  // The mask strips flags such as VT_BYREF, so a by-reference integer (VT_BYREF | VT_I4, 0x4003)
  // gets the same schema as a plain one (3).
  switch (p.vt & VT_TYPEMASK) {
    case VT_I4:
    case VT_I2:
      return {{"type", "integer"}, {"format", "int32"}};
    case VT_BOOL:
      return {{"type", "boolean"}};
    case VT_BSTR:
      return {{"type", "string"}};
    case VT_DISPATCH:
    case VT_UNKNOWN:
      // Object types share their VT code, so only the interface name tells their shapes apart.
      if (p.type_name == u"_Recordset") return Ref("Recordset");
      if (p.type_name == u"_KeyedRecord") return Ref("Record");
      if (p.type_name == u"_RecordVector") return Ref("Vector");
      return {{"nullable", true},
              {"oneOf", Json::array({Ref("Recordset"), Ref("Vector"), Ref("Record")})}};
    default:
      // An empty object is a schema without constraints; a default-constructed Json would be null,
      // which is no schema.
      return Json::object();  // any JSON value
  }
}

// For answers with a JSON body only; those without one, such as the 204 of logout, are written out
// where they are used.
Json Response(std::string_view description, std::string_view schema) {
  return {{"description", description},
          {"content", {{"application/json", {{"schema", Ref(schema)}}}}}};
}

Json MethodOperation(const com::MethodDesc& m) {
  const std::string name = callkit::Utf8(m.name);
  Json properties = Json::object();
  Json required = Json::array();
  // Starts at 1: the first parameter is not part of the body. A method with three parameters lists
  // the last two, and one with a single parameter or none gets an empty property list.
  for (std::size_t i = 1; i < m.params.size(); ++i) {
    properties[callkit::Utf8(m.params[i].name)] = ValueSchema(m.params[i]);
    // By-reference parameters are required here too: their value goes in with the body, and they
    // appear again under `out` in the answer.
    required.push_back(callkit::Utf8(m.params[i].name));
  }
  Json body = {{"type", "object"}, {"properties", properties}, {"additionalProperties", false}};
  // Left out when empty, since a `required` list must hold at least one name in OpenAPI 3.0.
  if (!required.empty()) body["required"] = required;

  // `result` is required even of a method that returns nothing; VT_EMPTY is handled here because
  // ValueSchema would describe it as any value.
  Json outcome = {
      {"type", "object"},
      {"required", Json::array({"result"})},
      {"properties",
       {{"result", m.result.vt == VT_EMPTY ? Json{{"nullable", true}} : ValueSchema(m.result)}}}};
  Json outs = Json::object();
  // Unlike the body's loop, this one looks at every parameter, the first included. `out` is
  // described, and required, only when at least one is by reference.
  for (const com::ParamDesc& p : m.params)
    if (p.vt & VT_BYREF) outs[callkit::Utf8(p.name)] = ValueSchema(p);
  if (!outs.empty()) {
    outcome["properties"]["out"] = {{"type", "object"}, {"properties", outs}};
    outcome["required"].push_back("out");
  }
  // The security list holds one alternative, the `bearer` scheme; its inner array is empty because
  // such a scheme takes no scopes.
  return {{"operationId", name},
          {"summary", name + " of Parvolin.DataObject"},
          {"security", Json::array({{{"bearer", Json::array()}}})},
          {"requestBody",
           {{"required", true}, {"content", {{"application/json", {{"schema", body}}}}}}},
          {"responses",
           {{"200",
             {{"description", "the call succeeded"},
              {"content", {{"application/json", {{"schema", outcome}}}}}}},
            {"400", Response("the body does not fit the method", "Problem")},
            {"401", Response("no valid token", "Problem")},
            {"403", Response("the user's role may not call this method", "Problem")},
            {"413", Response("the body is too large or holds too many values", "Problem")},
            {"415", Response("the body is not JSON (Content-Type: application/json)", "Problem")},
            {"422", Response("the component failed the call", "CallError")},
            {"503", Response("the host has as many connections as it takes, or the database "
                             "does not answer",
                             "Problem")}}}};
}

// The keys returned here are the names that Ref and Response are given, so renaming one means
// changing its uses as well. The pattern for `hresult` wants eight upper-case digits: 0x80004005
// fits, 0x8000ffff does not.
Json Schemas() {
  Json problem = {{"type", "object"},
                  {"required", Json::array({"message"})},
                  {"properties", {{"message", {{"type", "string"}}}}}};
  Json call_error = {{"type", "object"},
                     {"required", Json::array({"error"})},
                     {"properties",
                      {{"error",
                        {{"type", "object"},
                         {"required", Json::array({"hresult", "description"})},
                         {"properties",
                          {{"hresult", {{"type", "string"}, {"pattern", "^0x[0-9A-F]{8}$"}}},
                           {"description", {{"type", "string"}}}}}}}}}};
  Json recordset = {{"type", "object"},
                    {"required", Json::array({"fields", "rows"})},
                    {"properties",
                     {{"fields", {{"type", "array"}, {"items", {{"type", "string"}}}}},
                      {"rows", {{"type", "array"}, {"items", {{"type", "array"}}}}}}}};
  return {{"Problem", problem},
          {"CallError", call_error},
          {"Recordset", recordset},
          {"Record", {{"type", "object"}}},
          {"Vector", {{"type", "array"}, {"items", Ref("Record")}}}};
}

}  // namespace

Json OpenApiDocument(const com::InterfaceDesc& component) {
  Json paths = Json::object();
  // No `security` entry here or on health: the document sets no default, so these two are
  // described as open to callers without a token.
  paths["/api/v1/login"] = {
      {"post",
       {{"operationId", "login"},
        {"requestBody",
         {{"required", true},
          {"content",
           {{"application/json",
             {{"schema",
               {{"type", "object"},
                {"required", Json::array({"name", "password"})},
                {"properties",
                 {{"name", {{"type", "string"}}}, {"password", {{"type", "string"}}}}}}}}}}}}},
        {"responses",
         {{"200",
           {{"description", "a session token"},
            {"content",
             {{"application/json",
               {{"schema",
                 {{"type", "object"},
                  {"required", Json::array({"token", "expires_in"})},
                  {"properties",
                   {{"token", {{"type", "string"}}},
                    {"expires_in", {{"type", "integer"}}}}}}}}}}}}},
          {"400", Response("the body is not a name and a password", "Problem")},
          {"401", Response("wrong name or password", "Problem")},
          {"415", Response("the body is not JSON (Content-Type: application/json)", "Problem")},
          {"429", Response("too many failed logins for the user from this address, or from the "
                           "address",
                           "Problem")}}}}}};
  paths["/api/v1/logout"] = {{"post",
                              {{"operationId", "logout"},
                               {"security", Json::array({{{"bearer", Json::array()}}})},
                               {"responses",
                                {{"204", {{"description", "the token is revoked"}}},
                                 {"401", Response("no valid token", "Problem")}}}}}};
  paths["/api/v1/health"] = {{"get",
                              {{"operationId", "health"},
                               {"responses",
                                {{"200", {{"description", "the database answers"}}},
                                 {"503", {{"description", "the database does not answer"}}}}}}}};
  // Assignment replaces an entry already there. A method named `login`, `logout` or `health` would
  // take the place of the entry above, and one named `session` would lose its own to the entry
  // below.
  for (const com::MethodDesc& m : component.methods)
    paths["/api/v1/" + callkit::Utf8(m.name)] = {{"post", MethodOperation(m)}};
  paths["/api/v1/session"] = {
      {"get",
       {{"operationId", "session"},
        {"security", Json::array({{{"bearer", Json::array()}}})},
        {"responses",
         {{"200",
           {{"description", "the signed-in user"},
            {"content",
             {{"application/json",
               {{"schema",
                 {{"type", "object"},
                  {"required", Json::array({"name", "user_id", "role"})},
                  {"properties",
                   {{"name", {{"type", "string"}}},
                    {"user_id", {{"type", "integer"}, {"format", "int32"}}},
                    {"role",
                     {{"type", "string"}, {"enum", Json::array({"reader", "clerk"})}}}}}}}}}}}}},
          {"401", Response("no valid token", "Problem")}}}}}};
  // The allowed names are read from the data tier as the document is built, so a new listing
  // appears without a change here. `class` is optional and may accompany any name, as ReadList
  // ignores it except for templates.
  paths["/api/v1/lists/{name}"] = {
      {"get",
       {{"operationId", "list"},
        {"summary", "the rows of a list the pages need beside the methods"},
        {"security", Json::array({{{"bearer", Json::array()}}})},
        {"parameters", Json::array({{{"name", "name"},
                                     {"in", "path"},
                                     {"required", true},
                                     {"schema", {{"type", "string"}, {"enum", ListNames()}}}},
                                    {{"name", "class"},
                                     {"in", "query"},
                                     {"required", false},
                                     {"description", "of templates, those of this class alone"},
                                     {"schema", {{"type", "integer"}, {"format", "int64"}}}}})},
        {"responses",
         {{"200",
           {{"description", "the rows, one object each"},
            {"content",
             {{"application/json",
               {{"schema",
                 {{"type", "object"},
                  {"required", Json::array({"result"})},
                  {"properties", {{"result", Ref("Vector")}}}}}}}}}}},
          {"401", Response("no valid token", "Problem")},
          {"404", Response("no such list", "Problem")},
          {"503", Response("the database cannot be read", "Problem")}}}}}};
  // The key `bearer` under `securitySchemes` is what the `security` entries above refer to; the
  // two must stay the same.
  return {{"openapi", "3.0.3"},
          {"info", {{"title", "Parvolin host"}, {"version", "1.0.0"}}},
          {"paths", paths},
          {"components",
           {{"schemas", Schemas()},
            {"securitySchemes", {{"bearer", {{"type", "http"}, {"scheme", "bearer"}}}}}}}};
}

}  // namespace serve
