/*
 * Drives a Server from a test as a line-by-line conversation. The constructor starts a thread that
 * runs ServePipe over two in-process pipes. SendLine writes to the pipe the server reads, and
 * ReadLine and Read take lines from the pipe the server writes. Call numbers each request, sends
 * it and reads one reply whose id must match; Initialize and CallTool are built on Call. Finish
 * closes the server's input, joins the thread and returns the status ServePipe left behind.
 */
#include "mcp/scripted_client_testing.h"

#include "json/reader.h"
#include "json/writer.h"

namespace tervak::mcp {

// The thread starts in the initializer list; thread_ is declared after the pipes and status_, so
// those members exist before the thread touches them.
ScriptedClient::ScriptedClient(Server* server, base::Context ctx)
    : thread_([this, server, ctx] {
        status_ = ServePipe(*server, ctx, to_server_, from_server_.writer());
      }) {}

ScriptedClient::~ScriptedClient() {
  // Destroying a std::thread that is still joinable terminates the program, so an unfinished
  // client is finished here and its status dropped.
  if (!finished_) (void)Finish();
}

base::Status ScriptedClient::SendLine(std::string_view line) {
  return to_server_.writer()->Write(std::string(line) + "\n");
}

base::Result<std::string> ScriptedClient::ReadLine(std::chrono::milliseconds timeout) {
  ASSIGN_OR_RETURN(std::string line, from_server_.ReadLine(timeout));
  // Only one trailing line feed is removed; a line that arrives without one comes back whole.
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

base::Result<json::Value> ScriptedClient::Read(std::chrono::milliseconds timeout) {
  ASSIGN_OR_RETURN(std::string line, ReadLine(timeout));
  return json::Parse(line);
}

base::Result<json::Value> ScriptedClient::Call(std::string_view method, json::Value params) {
  json::Value message = json::Value::MakeOrderedObject();
  message.Append("jsonrpc", "2.0");
  // Pre-incremented, so the first request carries id 1 and the reply check below compares against
  // this same value.
  message.Append("id", ++next_id_);
  message.Append("method", std::string(method));
  // A null params, the default, leaves the member out of the message entirely.
  if (!params.is_null()) message.Append("params", std::move(params));
  ASSIGN_OR_RETURN(std::string line, json::Write(message));
  TRY(SendLine(line));
  ASSIGN_OR_RETURN(json::Value reply, Read());
  const json::Value* id = reply.is_object() ? reply.Find("id") : nullptr;
  // Any other message read first, such as a server request or a notification, makes the call fail
  // instead of being skipped.
  if (id == nullptr || !id->is_number() || id->ToInt64() != next_id_) {
    return base::Error("reply " + json::Write(reply).value() + " is not for request " +
                       std::to_string(next_id_));
  }
  return reply;
}

base::Result<json::Value> ScriptedClient::Initialize(json::Value capabilities,
                                                     std::string_view version) {
  json::Value params = json::Value::MakeOrderedObject();
  params.Append("protocolVersion", std::string(version));
  params.Append("capabilities", std::move(capabilities));
  json::Value info = json::Value::MakeOrderedObject();
  info.Append("name", "scripted-client");
  info.Append("version", "1");
  params.Append("clientInfo", std::move(info));
  ASSIGN_OR_RETURN(json::Value reply, Call("initialize", std::move(params)));
  // Sent only after the initialize reply arrived; nothing is read back after this notification.
  TRY(SendLine(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
  return reply;
}

base::Result<json::Value> ScriptedClient::CallTool(std::string_view name, json::Value arguments) {
  json::Value params = json::Value::MakeOrderedObject();
  params.Append("name", std::string(name));
  params.Append("arguments", std::move(arguments));
  return Call("tools/call", std::move(params));
}

base::Status ScriptedClient::Finish() {
  // A second call returns the cached status without touching the closed pipe or the joined thread.
  if (finished_) return status_;
  (void)to_server_.writer()->Close();
  // status_ is read only after this join, which orders the read after the server thread's write.
  thread_.join();
  finished_ = true;
  return status_;
}

}  // namespace tervak::mcp
