// mcp: typed tool registration. A tool is registered with its input record
// (see mcp/schema.h) and a handler that receives the decoded record and
// returns its output record or an error; the layer builds the input
// schema, refuses arguments that do not fit it before the handler runs,
// and turns the outcome into the tool result:
//   - success: structured content holding the output as JSON, plus one text
//     with the same JSON;
//   - error: a result marked as an error whose only content is the error's
//     text; the error itself stays on the result for middleware;
//   - a ready CallToolResult (for example one that asks for input) is
//     passed on unchanged.
//
//   mcp::AddTool<GetThingInput>(
//       server,
//       {.name = "get_thing", .title = "Get a thing", .description = "...",
//        .annotations = read_only, .output_schema = mcp::ObjectSchema()},
//       [](const base::Context& ctx, const mcp::CallToolRequest& req,
//          GetThingInput in) -> mcp::ToolReturn<ThingOutput> {
//         if (in.instance_id.empty()) return base::Error("no instance");
//         return ThingOutput{...};
//       });
//
// The output type is json::Value, or any type with a ToJSON(const T&)
// returning json::Value found by argument-dependent lookup. It must encode
// to a JSON object.
#ifndef TERVAK_MCP_TOOL_H_
#define TERVAK_MCP_TOOL_H_

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/context.h"
#include "base/result.h"
#include "json/value.h"
#include "mcp/protocol.h"
#include "mcp/schema.h"
#include "mcp/server.h"

namespace tervak::mcp {

// What a tool has besides its input record.
// Every member has an initializer, so designated initializers may leave
// any of them out.
struct ToolSpec {
  std::string name{};
  std::string title{};
  std::string description{};
  std::optional<ToolAnnotations> annotations{};
  json::Value output_schema{};  // null for none
  bool quick = false;           // Tool::quick
};

// The JSON of a handler's output; a json::Value is moved, not copied.
template <class Out>
json::Value OutputJSON(Out&& out) {
  if constexpr (std::is_same_v<std::remove_cvref_t<Out>, json::Value>) {
    return std::forward<Out>(out);
  } else {
    // An output given up is moved into its JSON where ToJSON can take it.
    return ToJSON(std::forward<Out>(out));
  }
}

// What a typed handler returns: its output, an error, or a ready result.
template <class Out>
class ToolReturn {
 public:
  ToolReturn(Out out) : v_(std::in_place_index<0>, std::move(out)) {}  // NOLINT
  ToolReturn(base::Error error)                                        // NOLINT
      : v_(std::in_place_index<1>, std::move(error)) {}
  ToolReturn(CallToolResult ready)  // NOLINT
      : v_(std::in_place_index<2>, std::move(ready)) {}
  ToolReturn(base::Result<Out> r)  // NOLINT
      : v_(r.ok() ? Variant(std::in_place_index<0>, std::move(r).value())
                  : Variant(std::in_place_index<1>, std::move(r).error())) {}

  // The tool result this outcome stands for.
  CallToolResult ToResult() && {
    if (v_.index() == 2) return std::get<2>(std::move(v_));
    if (v_.index() == 1) return CallToolResult::FromError(std::get<1>(std::move(v_)));
    json::Value structured = OutputJSON(std::get<0>(std::move(v_)));
    if (!structured.is_object()) {
      return CallToolResult::FromError(base::Error("tool output is not a JSON object"));
    }
    base::Result<CallToolResult> r = CallToolResult::FromStructured(std::move(structured));
    if (!r.ok()) {
      return CallToolResult::FromError(
          base::Error::Wrap("encode tool output", std::move(r).error()));
    }
    return std::move(r).value();
  }

 private:
  using Variant = std::variant<Out, base::Error, CallToolResult>;
  Variant v_;
};

// ToToolReturn lifts what a handler returned into ToolReturn.
template <class Out>
ToolReturn<Out> ToToolReturn(ToolReturn<Out> r) {
  return r;
}
template <class Out>
ToolReturn<Out> ToToolReturn(base::Result<Out> r) {
  return ToolReturn<Out>(std::move(r));
}

// Registers a tool whose arguments decode into record In. The arguments
// are moved into the record, and `handler` is called as
// handler(ctx, request, std::move(in)): it may take `In` by value and move
// out of it, or take `const In&`; the request's arguments are empty by
// then. It returns ToolReturn<Out> (or anything convertible to it: Out,
// base::Error, base::Result<Out>, CallToolResult).
template <Record In, class Handler>
void AddTool(Server& server, ToolSpec spec, Handler handler) {
  Tool tool;
  tool.name = std::move(spec.name);
  tool.title = std::move(spec.title);
  tool.description = std::move(spec.description);
  tool.shared_input_schema = &InputSchemaOf<In>;
  tool.output_schema = std::move(spec.output_schema);
  tool.annotations = std::move(spec.annotations);
  tool.quick = spec.quick;
  server.AddTool(
      std::move(tool),
      [handler = std::move(handler)](const base::Context& ctx,
                                     CallToolRequest& req) -> CallToolResult {
        // The server has checked the arguments against the schema already.
        In in{};
        base::Status st = RecordDescriptor<In>::Get().Decode(
            std::exchange(req.arguments, json::Value::MakeObject()), "", &in);
        if (!st.ok()) {
          return CallToolResult::FromError(base::Error(InvalidArgumentsText({st.error().text()})));
        }
        const CallToolRequest& request = req;
        using R = std::invoke_result_t<const Handler&, const base::Context&, const CallToolRequest&,
                                       In&&>;
        if constexpr (std::is_same_v<R, CallToolResult>) {
          return handler(ctx, request, std::move(in));
        } else {
          using Ret = decltype(ToToolReturn(std::declval<R>()));
          Ret ret = ToToolReturn(handler(ctx, request, std::move(in)));
          return std::move(ret).ToResult();
        }
      });
}

}  // namespace tervak::mcp

#endif  // TERVAK_MCP_TOOL_H_
