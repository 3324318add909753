#pragma once
// A GtkWindow holding one WebKitWebView, with the window's policies wired to WebKit's
// policy, new-window and download signals.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/app.h"
#include "framework/window.h"

namespace vantiro::fw::gtk {

class WebWindow final : public Window, public std::enable_shared_from_this<WebWindow> {
 public:
  static Result<std::shared_ptr<WebWindow>> create(App app, WindowSpec spec);
  ~WebWindow() override;

  // Shows the window and starts loading its first address.
  void start();

  const std::string& label() const override { return spec_.label; }
  Status eval(std::string script) override;
  void eval_with_result(std::string script, std::function<void(Result<std::string>)> done) override;
  Status navigate(std::string url) override;
  Status reload() override;
  Status close() override;
  Status unminimize() override;
  Status show() override;
  Status set_focus() override;
  std::string url() const override;
  bool is_closed() const override { return closed_; }
  void snapshot_png(std::string path, std::function<void(Status)> done) override;

  WebKitWebView* view() const { return view_; }
  GtkWidget* widget() const { return window_; }  // the GtkWindow; null once closed
  GtkWidget* toplevel() const { return window_; }

  // Puts the application's menu bar above the web view and its accelerators on the window;
  // replaces a bar already there. UI thread.
  void attach_menu();
  const WindowSpec& spec() const { return spec_; }

  // Hands a download that a web view started to the policy of the window that owns the view;
  // a download of no window is cancelled.
  static void attach_download(App app, WebKitWebView* view, WebKitDownload* download);

 private:
  WebWindow(App app, WindowSpec spec) : app_(std::move(app)), spec_(std::move(spec)) {}
  Status on_ui(std::function<void(WebWindow&)> action);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
  static gboolean on_key_press(GtkWidget*, GdkEventKey*, gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);

  // A script for the page, with the callback of its result (none for eval).
  struct Script {
    std::string text;
    std::function<void(Result<std::string>)> done;
  };
  // UI thread: runs the script now when the page has finished loading, else holds it until
  // it has (in the order given), so that a page's functions exist when a script calls them.
  void run_script(Script script);
  void evaluate_now(Script script);

  App app_;
  WindowSpec spec_;
  GtkWidget* window_ = nullptr;  // owned by GTK's toplevel list until destroyed
  WebKitWebView* view_ = nullptr;  // owned by window_
  GtkWidget* box_ = nullptr;       // owned by window_: the menu bar, then the web view
  GtkWidget* menu_bar_ = nullptr;  // owned by box_
  GtkAccelGroup* accel_group_ = nullptr;  // owned by window_
  bool closed_ = false;
  // Whether the page has finished loading (false from the start of each load to its end).
  bool page_loaded_ = false;
  std::vector<Script> held_scripts_;  // UI thread only
};

}  // namespace vantiro::fw::gtk
