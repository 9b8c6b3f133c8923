/*
 * Two middlewares for MCP method handlers. Each one calls the next handler first, and acts only
 * when that call succeeded and produced a tool result. AppendAgentRecoveryHint adds a "Recovery:"
 * text to coded tool errors. RecordNativeActivation records an activation after each tool call
 * that completed, and turns a failure to record into a failure of the whole call.
 */
#include "server/recovery_hints.h"
#include "server/server.h"

namespace tervak::server {

mcp::Middleware AppendAgentRecoveryHint() {
  return [](mcp::MethodHandler next) -> mcp::MethodHandler {
    return [next = std::move(next)](const base::Context& ctx,
                                    const mcp::Request& request) -> base::Result<mcp::Response> {
      base::Result<mcp::Response> response = next(ctx, request);
      if (!response.ok() || !response->tool_result) return response;
      mcp::CallToolResult& result = *response->tool_result;
      // Only results that carry a coded error get a hint, and an empty hint adds nothing.
      if (!result.error) return response;
      std::string hint = RecoveryHintForError(*result.error);
      if (!hint.empty()) result.content.push_back(mcp::Content{"Recovery: " + hint});
      return response;
    };
  };
}

mcp::Middleware RecordNativeActivation(ActivationFunc activation) {
  return [activation = std::move(activation)](mcp::MethodHandler next) -> mcp::MethodHandler {
    return
        [activation, next = std::move(next)](
            const base::Context& ctx, const mcp::Request& request) -> base::Result<mcp::Response> {
          base::Result<mcp::Response> response = next(ctx, request);
          if (!response.ok() || !response->tool_result) return response;
          const mcp::CallToolResult& result = *response->tool_result;
          // Results flagged as errors in either form, and results that ask for more input, are not
          // counted as activations.
          if (result.is_error || result.error || result.NeedsInput()) return response;
          base::Status recorded = activation();
          // The tool's successful response is then discarded: the caller gets only the wrapped
          // error.
          if (!recorded.ok()) {
            return base::Error::Wrap("record native activation", recorded.error());
          }
          return response;
        };
  };
}

}  // namespace tervak::server
