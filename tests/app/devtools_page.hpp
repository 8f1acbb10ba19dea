#pragma once

// The program's page driven through the web engine's debugging endpoint: a WebSocket to the
// page's target and Runtime.evaluate. A command call goes over a web channel of the test's own on
// the page's transport, so what the command answers is exactly what the page would be given.

#include <memory>
#include <string>

namespace kavro::testing {

class DevToolsPage {
public:
  // Connects to the first page target listed on 127.0.0.1:`port`; throws when there is none.
  explicit DevToolsPage(int port);
  DevToolsPage(const DevToolsPage&) = delete;
  DevToolsPage& operator=(const DevToolsPage&) = delete;
  ~DevToolsPage();

  // Starts the command and returns at once; `await_reply` waits for its answer. Calls that
  // open a dialog answer only once the dialog is closed, so the test acts on it in between.
  int start_call(const std::string& name, const std::string& args_json);
  // "ok JSON" or "error JSON", as the shell replied.
  std::string await_reply(int call);
  std::string call(const std::string& name, const std::string& args_json) {
    return await_reply(start_call(name, args_json));
  }
  // Runs `expression` in the page, waiting for it when it is a promise; the string it gives.
  std::string evaluate(const std::string& expression) {
    return await_reply(start_evaluation(expression));
  }

private:
  int start_evaluation(const std::string& expression);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

} // namespace kavro::testing
