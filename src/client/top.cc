#include "client/top.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

// Curses's functions only: its macros (move, erase, refresh...) would rewrite
// standard names.
#define NCURSES_NOMACROS
#include <curses.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "client/tables.h"

namespace portwarden::client {
namespace {

using nlohmann::json;

std::atomic<bool> g_quit{false};
// Written to by the signal handler, so a wait for the daemon or a key ends at once.
int g_wake[2] = {-1, -1};
void OnSignal(int) {
  g_quit = true;
  const char b = 1;
  if (g_wake[1] >= 0) (void)!::write(g_wake[1], &b, 1);
}

// The one request `top` has in flight, driven from its loop (curl's multi interface),
// so keys and signals are handled while the daemon is slow to answer or never does.
class PendingRequest {
 public:
  enum Kind { kList, kFlows };
  explicit PendingRequest(const Target& t) : t_(t), multi_(curl_multi_init(), curl_multi_cleanup) {}
  ~PendingRequest() { Cancel(); }
  bool Busy() const { return easy_ != nullptr; }
  Kind kind() const { return kind_; }

  // Starts GET `path` (a request still running is dropped); false when it cannot.
  bool Start(const std::string& path, Kind kind, bool debug, std::string& err) {
    Cancel();
    answer_ = Answer{};
    errbuf_[0] = '\0';
    kind_ = kind;
    easy_ = NewRequest(t_, path, answer_, errbuf_, kTimeoutMs, debug);
    if (!multi_ || !easy_ || curl_multi_add_handle(multi_.get(), easy_.get()) != CURLM_OK) {
      easy_.reset();
      err = "cannot start an HTTP client";
      return false;
    }
    return true;
  }
  void Cancel() {
    if (!easy_) return;
    curl_multi_remove_handle(multi_.get(), easy_.get());
    easy_.reset();
  }
  // Waits up to `ms` for the request to move, a key, or a signal, and moves it.
  void Wait(int ms) {
    curl_waitfd fds[2] = {{STDIN_FILENO, CURL_WAIT_POLLIN, 0}, {g_wake[0], CURL_WAIT_POLLIN, 0}};
    if (!multi_) {
      ::poll(nullptr, 0, ms);
      return;
    }
    int n = 0, running = 0;
    curl_multi_poll(multi_.get(), fds, g_wake[0] >= 0 ? 2 : 1, ms, &n);
    curl_multi_perform(multi_.get(), &running);
  }
  // True once the request has ended, with its status (0: `err` says why) and body.
  bool Done(long& status, std::string& body, std::string& err) {
    if (!easy_) return false;
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi_.get(), &left)) {
      if (m->msg != CURLMSG_DONE || m->easy_handle != easy_.get()) continue;
      status = Finish(easy_.get(), t_, m->data.result, answer_, errbuf_, err);
      body = std::move(answer_.body);
      Cancel();
      return true;
    }
    return false;
  }

 private:
  // A daemon that answers at all answers in milliseconds.
  static constexpr long kTimeoutMs = 5000;
  const Target& t_;
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi_;
  Easy easy_{nullptr, curl_easy_cleanup};
  Answer answer_;
  char errbuf_[CURL_ERROR_SIZE] = "";
  Kind kind_ = kList;
};

// The terminal under curses for as long as it lives (character mode, keys decoded,
// the alternate screen where the terminal has one); as it was afterwards, also after
// a signal, which only ends the loop.
class Screen {
 public:
  // False (with `err`) when standard input and output are not a terminal curses knows.
  bool Open(std::string& err) {
    if (!::isatty(STDIN_FILENO) || !::isatty(STDOUT_FILENO)) {
      err = "top needs a terminal";
      return false;
    }
    std::setlocale(LC_ALL, "");  // UTF-8 in the daemon's answers is drawn as such
    screen_ = ::newterm(nullptr, stdout, stdin);
    if (!screen_) {
      const char* term = std::getenv("TERM");
      err = std::string("top cannot drive this terminal (TERM=") + (term ? term : "") + ")";
      return false;
    }
    ::cbreak();
    ::noecho();
    ::nonl();
    ::keypad(stdscr, TRUE);
    ::nodelay(stdscr, TRUE);
    ::curs_set(0);
    return true;
  }
  ~Screen() {
    if (!screen_) return;
    ::endwin();
    ::delscreen(screen_);
  }
  Screen() = default;
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

 private:
  SCREEN* screen_ = nullptr;
};

enum class Key { kNone, kQuit, kUp, kDown, kEnter, kSortUtil, kSortPorts, kSortConns, kResize, kOther };

// The next key typed, kNone when there is none waiting. Curses decodes the arrows in
// whichever form the terminal sends them.
Key ReadKey() {
  const int c = ::getch();
  switch (c) {
    case ERR:
      return Key::kNone;
    case 'q':
    case 'Q':
      return Key::kQuit;
    case KEY_UP:
    case 'k':
      return Key::kUp;
    case KEY_DOWN:
    case 'j':
      return Key::kDown;
    case KEY_ENTER:
    case '\r':
    case '\n':
      return Key::kEnter;
    case 'u':
      return Key::kSortUtil;
    case 'p':
      return Key::kSortPorts;
    case 'c':
      return Key::kSortConns;
    case KEY_RESIZE:
      return Key::kResize;
    default:
      return Key::kOther;
  }
}

std::string Bar(double utilization, size_t width) {
  const size_t filled = static_cast<size_t>(std::clamp(utilization, 0.0, 1.0) * static_cast<double>(width) + 0.5);
  return std::string(filled, '#') + std::string(width - filled, '.');
}

// One screen line at `row`: made safe for the terminal, cut to the width; curses
// sends only what changed since the last refresh.
void Line(int row, const std::string& text, bool inverse = false) {
  const int cols = std::max(COLS, 1);
  const std::string s = Safe(text);
  if (inverse) ::attron(A_REVERSE);
  ::mvaddnstr(row, 0, (inverse ? Pad(s, static_cast<size_t>(cols)) : s).c_str(), cols);
  if (inverse) ::attroff(A_REVERSE);
}

}  // namespace

int RunTop(const Target& t) {
  Screen screen;
  std::string open_err;
  if (!screen.Open(open_err)) {
    std::fprintf(stderr, "portwarden: %s\n", open_err.c_str());
    return 1;
  }
  // After curses, which sets handlers of its own: a signal only ends the loop, and
  // the Screen gives the terminal back on the way out.
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGHUP, &sa, nullptr);

  std::string sort = "utilization";
  size_t selected = 0;
  json customers = json::array();
  std::string status = "connecting...";
  std::vector<std::string> flow_view;  // non-empty: the drill-down of a customer is shown
  std::string flow_key;                // the customer whose flows are asked for
  auto listed = [&](long code, const std::string& body, const std::string& err) {
    if (code == 200) {
      json j = json::parse(body, nullptr, false);
      customers = j.is_object() ? j.value("customers", json::array()) : json::array();
      status = j.is_object() ? "gateway " + j.value("gateway", std::string()) : "";
    } else {
      status = code == 0 ? err : ErrorText(body, code);
    }
  };
  auto draw = [&] {
    const size_t rows = static_cast<size_t>(std::max(LINES, 1));
    ::erase();
    int row = 0;
    Line(row++, "portwarden top - " + status + " - sort: " + sort);
    if (!flow_view.empty()) {
      for (size_t i = 0; i < flow_view.size() && i + 3 < rows; ++i) Line(row++, flow_view[i]);
      Line(row++, "(any key: back)");
    } else {
      Line(row++, "u/p/c sort  up/down select  Enter flows  q quit");
      Line(row++,
           Pad("CUSTOMER", 18) + Pad("PORTS/LIMIT", 13, true) + " " + Pad("UTILISATION", 19) + Pad("CONNS", 9, true) +
               Pad("RATE/S", 8, true) + Pad("EXH", 7, true),
           true);
      for (size_t i = 0; i < customers.size() && i + 4 < rows; ++i) {
        const json& c = customers[i];
        const double u = D(c, "cgnat_customer_port_utilization_ratio");
        char pct[16];
        std::snprintf(pct, sizeof pct, "%4.0f%%", u * 100);
        Line(row++,
             Pad(c.value("customer_ip", ""), 18) +
                 Pad(std::to_string(U(c, "cgnat_customer_unique_ports_in_use_total")) + "/" +
                         std::to_string(U(c, "cgnat_customer_port_allowance_total")),
                     13, true) +
                 " " + Bar(u, 12) + " " + pct +
                 Pad(std::to_string(U(c, "cgnat_customer_active_connections_total")), 9, true) +
                 Pad(Num(c.value("cgnat_customer_connections_per_second", json())), 8, true) +
                 Pad(std::to_string(U(c, "cgnat_customer_port_exhaustions_overall_total")), 7, true),
             i == selected);
      }
    }
    ::refresh();
  };

  if (::pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) g_wake[0] = g_wake[1] = -1;
  PendingRequest request(t);
  auto next_refresh = std::chrono::steady_clock::time_point();
  draw();
  while (!g_quit) {
    if (flow_view.empty() && !request.Busy() && std::chrono::steady_clock::now() >= next_refresh) {
      std::string err;
      const size_t limit = LINES > 5 ? static_cast<size_t>(LINES) - 4 : 1;
      if (!request.Start("/customers?sort=" + sort + "&limit=" + std::to_string(limit), PendingRequest::kList, false,
                         err)) {
        listed(0, "", err);
        next_refresh = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        draw();
      }
    }
    request.Wait(200);
    if (g_wake[0] >= 0) {
      char drain[16];
      while (::read(g_wake[0], drain, sizeof drain) > 0) {
      }
    }
    long code = 0;
    std::string body, err;
    if (request.Done(code, body, err)) {
      if (request.kind() == PendingRequest::kList) {
        listed(code, body, err);
        if (selected >= customers.size()) selected = customers.empty() ? 0 : customers.size() - 1;
        next_refresh = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      } else if (code == 200) {
        flow_view = FlowLines(json::parse(body, nullptr, false), static_cast<size_t>(std::max(COLS, 1)));
        flow_view.insert(flow_view.begin(), "flows of " + flow_key);
      } else if (code == 404) {
        flow_view = {"flows of " + flow_key + ": the drill-down is not enabled (debug.enable_drilldown)"};
      } else {
        flow_view = {"flows of " + flow_key + ": " + (code == 0 ? err : ErrorText(body, code))};
      }
      draw();
    }
    for (Key k; !g_quit && (k = ReadKey()) != Key::kNone;) {
      if (k == Key::kQuit) {
        g_quit = true;
        break;
      }
      if (k == Key::kResize) {
        // More or fewer rows: ask again for as many customers as now fit.
        next_refresh = {};
        draw();
        continue;
      }
      if (!flow_view.empty() || (request.Busy() && request.kind() == PendingRequest::kFlows)) {
        // Any key leaves the drill-down (or stops waiting for it).
        request.Cancel();
        flow_view.clear();
        next_refresh = {};
        draw();
        continue;
      }
      switch (k) {
        case Key::kUp:
          if (selected > 0) --selected;
          break;
        case Key::kDown:
          if (selected + 1 < customers.size()) ++selected;
          break;
        case Key::kSortUtil:
          sort = "utilization";
          next_refresh = {};
          request.Cancel();
          break;
        case Key::kSortPorts:
          sort = "ports";
          next_refresh = {};
          request.Cancel();
          break;
        case Key::kSortConns:
          sort = "connections";
          next_refresh = {};
          request.Cancel();
          break;
        case Key::kEnter: {
          if (selected >= customers.size()) break;
          flow_key = customers[selected].value("customer_ip", "");
          std::string e;
          if (!request.Start("/customers/" + PathKey(flow_key) + "/flows", PendingRequest::kFlows, true, e)) {
            flow_view = {"flows of " + flow_key + ": " + e};
          } else {
            status = "asking for the flows of " + flow_key + "... (any key: back)";
          }
          break;
        }
        default:
          break;
      }
      draw();
    }
  }
  request.Cancel();
  return 0;
}

}  // namespace portwarden::client
