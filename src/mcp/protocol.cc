#include "mcp/protocol.h"

#include "json/measure.h"
#include "json/reader.h"
#include "json/writer.h"

namespace tervak::mcp {

base::Error RPCError(int code, std::string message, json::Value data) {
  RPCErrorInfo info{code, message, std::move(data)};
  return base::Error::Tagged(std::string(kTagRPCError), std::move(message),
                             base::Attachment::Of(std::move(info)));
}

RPCErrorInfo ToRPCError(const base::Error& e) {
  if (const base::Error* own = e.Find(kTagRPCError)) {
    if (const auto* info = own->attachment().As<RPCErrorInfo>()) {
      return info->Clone();
    }
  }
  return RPCErrorInfo{kInternalError, e.text(), json::Value()};
}

json::Value ToJSON(const Implementation& impl) {
  json::Value v = json::Value::MakeOrderedObject();
  v.Append("name", impl.name);
  if (!impl.title.empty()) v.Append("title", impl.title);
  v.Append("version", impl.version);
  if (!impl.website_url.empty()) v.Append("websiteUrl", impl.website_url);
  return v;
}

json::Value ToJSON(const ToolAnnotations& a) {
  json::Value v = json::Value::MakeOrderedObject();
  if (!a.title.empty()) v.Append("title", a.title);
  if (a.read_only_hint) v.Append("readOnlyHint", *a.read_only_hint);
  if (a.destructive_hint) v.Append("destructiveHint", *a.destructive_hint);
  if (a.idempotent_hint) v.Append("idempotentHint", *a.idempotent_hint);
  if (a.open_world_hint) v.Append("openWorldHint", *a.open_world_hint);
  return v;
}

json::Value ToJSON(const Tool& t) {
  json::Value v = json::Value::MakeOrderedObject();
  v.Append("name", t.name);
  if (!t.title.empty()) v.Append("title", t.title);
  if (!t.description.empty()) v.Append("description", t.description);
  v.Append("inputSchema", t.InputSchema().Clone());
  if (!t.output_schema.is_null()) {
    v.Append("outputSchema", t.output_schema.Clone());
  }
  if (t.annotations) v.Append("annotations", ToJSON(*t.annotations));
  return v;
}

Tool Tool::Clone() const {
  return Tool{name,        title, description,        input_schema.Clone(), output_schema.Clone(),
              annotations, quick, shared_input_schema};
}

Peer Peer::Clone() const {
  return Peer{era, protocol_version, capabilities.Clone(), client_info.Clone()};
}

bool Peer::ReturnsInputRequired() const {
  return protocol_version.empty() || protocol_version >= kFirstModernVersion;
}

bool Peer::Accepts(std::string_view method, const json::Value& params) const {
  if (!capabilities.is_object()) return false;
  if (method == "elicitation/create") {
    const json::Value* elicitation = capabilities.Find("elicitation");
    if (elicitation == nullptr || !elicitation->is_object()) return false;
    std::string mode = "form";
    if (params.is_object()) {
      if (const json::Value* m = params.Find("mode"); m && m->is_string()) {
        mode = m->as_string();
      }
    }
    const bool has_form = elicitation->Find("form") != nullptr;
    const bool has_url = elicitation->Find("url") != nullptr;
    // An empty elicitation capability declares form mode alone.
    if (mode == "form") return has_form || !has_url;
    if (mode == "url") return has_url;
    return false;
  }
  if (method == "sampling/createMessage") {
    const json::Value* s = capabilities.Find("sampling");
    return s != nullptr && s->is_object();
  }
  if (method == "roots/list") {
    const json::Value* r = capabilities.Find("roots");
    return r != nullptr && r->is_object();
  }
  return false;
}

const json::Value* CallToolRequest::InputResponse(std::string_view key) const {
  if (!input_responses.is_object()) return nullptr;
  return input_responses.Find(key);
}

StructuredContent StructuredContent::EncodedText(std::string text) {
  StructuredContent s;
  s.raw_ = json::Value::Raw(std::move(text));
  return s;
}

const json::Value& StructuredContent::Read() const {
  if (!value_ && raw_) {
    base::Result<json::Value> read = json::Parse(raw_->raw_text());
    value_ = read.ok() ? std::move(read).value() : json::Value();
    // Members in the order of the text, so that the value writes as it.
    json::KeepMemberOrder(*value_);
  }
  return *value_;
}

json::Value StructuredContent::TakeForWire() && {
  std::optional<json::Value> out = raw_ ? std::move(raw_) : std::move(value_);
  reset();
  return out ? std::move(*out) : json::Value();
}

CallToolResult CallToolResult::FromError(base::Error error) {
  CallToolResult r;
  r.is_error = true;
  r.content.push_back(Content{error.text()});
  r.error = std::move(error);
  return r;
}

base::Result<CallToolResult> CallToolResult::FromStructured(json::Value structured) {
  // Written into one buffer of its final size: a document read in full
  // would otherwise grow it step by step, copying and faulting in about
  // twice its size. What the reader counted of a tree makes the count
  // cheap for such a document.
  std::string text;
  if (base::Result<size_t> size = json::CompactSize(structured); size.ok()) {
    text.reserve(*size);
  }
  TRY(json::AppendJSON(text, structured));
  // The value is freed as soon as it is written, before the reply goes
  // out: for a document read in full it is most of what the call holds.
  // Whoever looks inside the result reads it back from the text.
  { const json::Value freed = std::move(structured); }
  CallToolResult r;
  // Encoded once: the text content and the response's structured content
  // are the same bytes.
  r.content.push_back(Content{text});
  r.structured_content = StructuredContent::EncodedText(std::move(text));
  return r;
}

CallToolResult CallToolResult::NeedingInput(InputRequests requests,
                                            std::optional<std::string> state) {
  CallToolResult r;
  r.input_requests = std::move(requests);
  r.request_state = std::move(state);
  return r;
}

std::string InputRequestMessages(const InputRequests& requests) {
  std::string out;
  for (const auto& [key, request] : requests) {
    if (!request.params.is_object()) continue;
    const json::Value* message = request.params.Find("message");
    if (message == nullptr || !message->is_string()) continue;
    if (!out.empty()) out += '\n';
    out += message->as_string();
  }
  if (out.empty()) out = "this client cannot answer the tool's request for input";
  return out;
}

}  // namespace tervak::mcp
