#pragma once
// Native message dialogs. Callable from any thread: the dialog is shown from the UI thread's
// event loop, never blocks the caller, and answers through a callback on the UI thread.
// The dialog is modal to window "main" when that window exists.

#include <functional>
#include <string>

namespace vantiro::fw {

class App;

enum class MessageLevel { Info, Warning, Error };

// A message with one acknowledgement button.
struct MessageDialog {
  std::string title;
  std::string message;
  MessageLevel level = MessageLevel::Info;
  std::string ok_label = "OK";
};

// A question with two named buttons, such as "Install" and "Later".
struct QuestionDialog {
  std::string title;
  std::string message;
  MessageLevel level = MessageLevel::Info;
  std::string accept_label;
  std::string decline_label;
};

// `done` (may be empty) runs once the user has dismissed the dialog.
void show_message(const App& app, MessageDialog dialog, std::function<void()> done = {});

// `done` receives true for the accept button and false for the decline button; closing the
// dialog any other way (Escape, the window's close button) counts as declining.
void ask_question(const App& app, QuestionDialog dialog, std::function<void(bool accepted)> done);

}  // namespace vantiro::fw
