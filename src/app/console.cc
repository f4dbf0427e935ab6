/*
 * Lets an operator query a running daemon over HTTP, either printing one customer once or keeping
 * a live table on the terminal. RunConsoleCommand hands lookup over whole; for the other commands
 * it parses the options, resolves the target and runs the command. RunCustomer makes its requests
 * one after the other, while RunTop loops over a single PendingRequest, the keyboard and a signal
 * pipe. Both format flows with FlowLines. The signal handler talks to the loop only through g_quit
 * and g_wake, and leaving RunTop by return or exception lets Screen restore the terminal.
 */
#include "app/console.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>

#include "app/daemon_client.h"
#include "app/lookup_command.h"
#include "config/config.h"
#include "http/query.h"

namespace portwarden::app {
namespace {

using nlohmann::json;

// Filled by ParseOptions. An empty addr means that no override was given, and an empty key means
// that none has been seen yet.
struct Options {
  std::string command;
  std::string config = config::kDefaultConfigPath;
  std::string addr;
  std::string key;
  bool json = false;
};

std::string Usage() {
  return "usage: portwarden top [-config file] [-addr host:port]\n"
         "       portwarden customer KEY [-config file] [-addr host:port] [-json]\n";
}

// Needs a non-empty args. Options and the KEY may come in either order, so "customer KEY -json"
// and "customer -json KEY" parse alike. On false, err holds the complaint and o may be partly
// filled.
bool ParseOptions(const std::vector<std::string>& args, Options& o, std::string& err) {
  o.command = args[0];
  for (size_t i = 1; i < args.size(); ++i) {
    std::string a = args[i];
    if (a.size() > 1 && a[0] == '-') {
      std::string name, value;
      const bool has = SplitOption(a, name, value);
      // Matched only for customer, so "top -json" falls through to the unknown option error below.
      if (name == "json" && o.command == "customer") {
        o.json = true;
        continue;
      }
      if (name != "config" && name != "addr") {
        err = "unknown option -" + name;
        return false;
      }
      if (!has) {
        if (i + 1 >= args.size()) {
          err = "option -" + name + " needs a value";
          return false;
        }
        value = args[++i];
      }
      (name == "config" ? o.config : o.addr) = value;
    } else if (o.command == "customer" && o.key.empty()) {
      o.key = a;
    } else {
      err = "unexpected argument " + a;
      return false;
    }
  }
  if (o.command == "customer" && o.key.empty()) {
    err = "customer needs a KEY (an inside address or interface customer id)";
    return false;
  }
  return true;
}

// The key becomes one segment of the request path, so characters that have a meaning in a URL must
// be encoded first.
std::string PathKey(const std::string& key) { return http::PercentEncode(key); }

std::string Fit(std::string s, size_t width) {
  if (s.size() > width) s.resize(width);
  return s;
}

// Gives exactly width bytes: longer text is cut by Fit first, which also keeps the subtraction
// below from wrapping. Pad("8080", 6, true) puts two spaces before the number.
std::string Pad(const std::string& s, size_t width, bool right = false) {
  std::string f = Fit(s, width);
  std::string pad(width - f.size(), ' ');
  return right ? pad + f : f + pad;
}

// Integers print unchanged and other numbers with one decimal, so 12.34 becomes "12.3". Null or
// any non-number gives "-", which keeps a figure the daemon did not send apart from a real zero.
std::string Num(const json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) return std::to_string(v.get<int64_t>());
  if (v.is_number()) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", v.get<double>());
    return buf;
  }
  return "-";
}

// A missing or non-numeric member counts as 0. The contains test has to come first, because
// indexing a const json object with an absent key is undefined.
uint64_t U(const json& o, const char* name) {
  return o.contains(name) && o[name].is_number() ? o[name].get<uint64_t>() : 0;
}

double D(const json& o, const char* name) { return o.contains(name) && o[name].is_number() ? o[name].get<double>() : 0; }

// The flows answer as table lines of at most `width` columns.
std::vector<std::string> FlowLines(const json& f, size_t width) {
  // Expects f to be an object: value() throws a json::exception on anything else, and also when a
  // member has the wrong type.
  std::vector<std::string> out;
  out.push_back(Fit("flows " + std::to_string(U(f, "flows")) + ", ports " + std::to_string(U(f, "ports")) +
                        " (from " + f.value("source", "") + ", filtered by " + f.value("filter", "") + ")",
                    width));
  // The columns add up to 6 + 40 + 16 + 8 + 8 = 78, so a full row fits a terminal of 80 columns.
  // The rows below must use the same widths.
  out.push_back(Fit(Pad("PROTO", 6) + Pad("DESTINATION", 40) + Pad("STATE", 16) + Pad("FLOWS", 8, true) +
                        Pad("PORTS", 8, true),
                    width));
  for (const auto& g : f.value("groups", json::array())) {
    std::string state = g.value("state", "");
    // A group without a "replied" member counts as unreplied. The short form is used after a state
    // so that both fit the 16-column field: "SYN_SENT unrepl" takes 15.
    if (!g.value("replied", false)) state += state.empty() ? "unreplied" : " unrepl";
    std::string dst = g.value("destination", "");
    // An IPv6 destination contains colons itself, so brackets are needed to tell the port appended
    // below from the address.
    if (dst.find(':') != std::string::npos) dst = "[" + dst + "]";
    out.push_back(Fit(Pad(g.value("protocol", ""), 6) + Pad(dst + ":" + std::to_string(U(g, "destination_port")), 40) +
                          Pad(state, 16) + Pad(std::to_string(U(g, "flows")), 8, true) +
                          Pad(std::to_string(U(g, "ports")), 8, true),
                      width));
  }
  const json other = f.value("other", json::object());
  // The summary line appears only when the answer reports groups beyond those it lists.
  if (U(other, "groups") > 0) {
    out.push_back(Fit("... " + std::to_string(U(other, "groups")) + " more groups: " +
                          std::to_string(U(other, "flows")) + " flows, " + std::to_string(U(other, "ports")) + " ports",
                      width));
  }
  return out;
}

// ---------------------------------------------------------------------------
// portwarden customer KEY

int RunCustomer(const Options& o, const Target& t) {
  std::string body, err;
  long status = Get(t, "/customers/" + PathKey(o.key), body, err);
  // Status 0 means that no HTTP answer arrived, so the reason is in err; for other failures it is
  // taken from the body and status.
  if (status == 0) {
    std::fprintf(stderr, "portwarden: %s\n", Safe(err).c_str());
    return 1;
  }
  if (status != 200) {
    std::fprintf(stderr, "portwarden: %s\n", ErrorText(body, status).c_str());
    return 1;
  }
  json figures = json::parse(body, nullptr, false);
  // Parsing with exceptions off yields a discarded value on bad JSON, which is not an object
  // either, so this one test covers both malformed and misshapen answers.
  if (!figures.is_object()) {
    std::fprintf(stderr, "portwarden: unexpected answer from %s: not a customer's figures\n", t.base.c_str());
    return 1;
  }
  std::string flowsBody;
  // From here on a failure no longer fails the command. The figures are already in hand, so they
  // are printed with the reason the flows are absent, and the exit status stays 0.
  long flowsStatus = Get(t, "/customers/" + PathKey(o.key) + "/flows", flowsBody, err, true);
  json flows = flowsStatus == 200 ? json::parse(flowsBody, nullptr, false) : json();
  if (flowsStatus == 200 && !flows.is_object()) {
    // The value -1 differs from 200 and from any HTTP status, so the "<= 0" tests below report err
    // instead of looking for an error text in the body.
    flowsStatus = -1;  // answered, but not with a listing
    flows = json();
    err = "unexpected answer: not a listing of flows";
  }
  if (o.json) {
    json out = {{"customer", figures}, {"flows", flows}};
    // Consumers can rely on "flows" being present in every case: it is null when the listing
    // failed, and only then is "flows_error" added.
    if (flowsStatus != 200) out["flows_error"] = flowsStatus <= 0 ? err : ErrorText(flowsBody, flowsStatus);
    // ASCII only: every control and non-ASCII character as a JSON escape.
    std::printf("%s\n", out.dump(-1, ' ', true, json::error_handler_t::replace).c_str());
    return 0;
  }
  for (auto it = figures.begin(); it != figures.end(); ++it) {
    // Strings are taken out of the JSON so that they print without quotes; numbers, booleans and
    // nested values are printed as JSON text.
    std::string v = it.value().is_string() ? it.value().get<std::string>()
                                           : it.value().dump(-1, ' ', false, json::error_handler_t::replace);
    std::printf("%-56s %s\n", Safe(it.key()).c_str(), Safe(v).c_str());
  }
  std::printf("\n");
  if (flowsStatus == 200) {
    for (const auto& line : FlowLines(flows, 200)) std::printf("%s\n", Safe(line).c_str());
  } else if (flowsStatus == 404) {
    std::printf("(no flows: the drill-down is not enabled; set debug.enable_drilldown)\n");
  } else {
    std::printf("(no flows: %s)\n", Safe(flowsStatus <= 0 ? err : ErrorText(flowsBody, flowsStatus)).c_str());
  }
  return 0;
}

// ---------------------------------------------------------------------------
// portwarden top

std::atomic<bool> g_quit{false};
// Written to by the signal handler, so a wait for the daemon or a key ends at once.
int g_wake[2] = {-1, -1};
// Does only what is allowed in a signal handler: an atomic store and a write(). The flag is set
// before the byte is sent, so a loop woken by the pipe sees it. The pipe is non-blocking, so a
// full one cannot hang the handler.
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
  // Keeps a reference to t, which must outlive this object.
  explicit PendingRequest(const Target& t) : t_(t), multi_(curl_multi_init(), curl_multi_cleanup) {}
  // The easy handle has to leave the multi handle before either is freed, so this runs ahead of
  // the members' own destructors.
  ~PendingRequest() { Cancel(); }
  bool Busy() const { return easy_ != nullptr; }
  Kind kind() const { return kind_; }

  // Starts GET `path` (a request still running is dropped); false when it cannot.
  bool Start(const std::string& path, Kind kind, bool debug, std::string& err) {
    // Must come before the resets below, since the old transfer may still be using answer_ and
    // errbuf_.
    Cancel();
    answer_ = Answer{};
    errbuf_[0] = '\0';
    kind_ = kind;
    easy_ = NewRequest(t_, path, answer_, errbuf_, kTimeoutMs, debug);
    if (!multi_ || !easy_ || curl_multi_add_handle(multi_.get(), easy_.get()) != CURLM_OK) {
      // Reset directly and not through Cancel, because the handle never joined the multi handle.
      // Busy() is then false, so the caller may try again.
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
    // Standard input and the wake pipe are watched along with curl's own sockets. Without a pipe
    // only the first entry is passed. With no request running the call still waits, which keeps
    // the caller's loop from spinning.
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
      // The message belongs to the multi handle and becomes invalid once the easy handle is
      // removed, so the result and body are taken before Cancel.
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
  // Declared after multi_ and therefore destroyed before it.
  Easy easy_{nullptr, curl_easy_cleanup};
  Answer answer_;
  char errbuf_[CURL_ERROR_SIZE] = "";
  Kind kind_ = kList;
};

// The terminal in character mode on the alternate screen for as long as it lives;
// everything as it was afterwards (also after Ctrl-C, which arrives as SIGINT).
class Screen {
 public:
  bool Open() {
    if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &saved_) != 0) return false;
    termios raw = saved_;
    // Only line buffering and echo are turned off. ISIG stays on, so Ctrl-C still raises SIGINT
    // instead of arriving as a character.
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    // With both values at 0, read() returns at once even when no key is waiting; any waiting is
    // done by poll.
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) != 0) return false;
    // Set only after the mode change succeeded, so the destructor leaves a terminal alone that was
    // never altered.
    open_ = true;
    Write("\x1b[?1049h\x1b[?25l");
    return true;
  }
  ~Screen() {
    if (!open_) return;
    Write("\x1b[0m\x1b[?25h\x1b[?1049l");
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
  }
  // Continues after partial writes and gives up on an error. A frame cut short is replaced by the
  // next draw, which repaints the whole screen.
  static void Write(const std::string& s) {
    for (size_t off = 0; off < s.size();) {
      ssize_t n = ::write(STDOUT_FILENO, s.data() + off, s.size() - off);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }
  static void Size(size_t& rows, size_t& cols) {
    winsize w{};
    // These defaults remain when the output is not a terminal or reports a size of zero.
    rows = 24;
    cols = 80;
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &w) == 0 && w.ws_row > 0 && w.ws_col > 0) {
      rows = w.ws_row;
      cols = w.ws_col;
    }
  }

 private:
  termios saved_{};
  bool open_ = false;
};

enum class Key { kNone, kQuit, kUp, kDown, kEnter, kSortUtil, kSortPorts, kSortConns, kOther };

// Waits up to `ms` for a key. Keys typed together (an arrow then Enter) arrive in one
// read: the rest waits in `pending` for the next call.
Key ReadKey(int ms, std::string& pending) {
  // Leftover bytes are served first, without waiting. kNone therefore means that nothing is
  // buffered and nothing arrived within ms.
  if (pending.empty()) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return Key::kNone;
    char buf[64];
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) return Key::kNone;
    pending.append(buf, static_cast<size_t>(n));
  }
  // Arrow keys send ESC, "[" and a letter. For a down arrow typed together with Enter, this call
  // returns kDown and leaves the "\r" for the next one. A lone ESC falls through and becomes
  // kOther.
  if (pending.size() >= 3 && pending[0] == '\x1b' && pending[1] == '[') {
    const char c = pending[2];
    pending.erase(0, 3);
    return c == 'A' ? Key::kUp : c == 'B' ? Key::kDown : Key::kOther;
  }
  const char c = pending[0];
  pending.erase(0, 1);
  switch (c) {
    case 'q': case 'Q': return Key::kQuit;
    case 'k': return Key::kUp;
    case 'j': return Key::kDown;
    case '\r': case '\n': return Key::kEnter;
    case 'u': return Key::kSortUtil;
    case 'p': return Key::kSortPorts;
    case 'c': return Key::kSortConns;
    default: return Key::kOther;
  }
}

std::string Bar(double utilization, size_t width) {
  // Clamping keeps filled within width, so the subtraction below cannot wrap even for a ratio
  // above 1. The 0.5 rounds to nearest: 0.8 of 12 is 9.6, which draws 10 marks and 2 dots.
  const size_t filled = static_cast<size_t>(std::clamp(utilization, 0.0, 1.0) * static_cast<double>(width) + 0.5);
  return std::string(filled, '#') + std::string(width - filled, '.');
}

int RunTop(const Target& t) {
  Screen screen;
  if (!screen.Open()) {
    std::fprintf(stderr, "portwarden: top needs a terminal\n");
    return 1;
  }
  // Catching these signals lets the loop end normally, so that Screen's destructor runs. The
  // default action would kill the process with the terminal still in character mode.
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
  std::vector<std::string> flowView;  // non-empty: the drill-down of a customer is shown
  std::string flowKey;               // the customer whose flows are asked for
  // Takes over the outcome of a list request. On failure only the status line changes, and the
  // customers from the last good answer stay on screen.
  auto listed = [&](long code, const std::string& body, const std::string& err) {
    if (code == 200) {
      json j = json::parse(body, nullptr, false);
      customers = j.is_object() ? j.value("customers", json::array()) : json::array();
      status = j.is_object() ? "gateway " + j.value("gateway", std::string()) : "";
    } else {
      status = code == 0 ? err : ErrorText(body, code);
    }
  };
  auto draw = [&](size_t rows, size_t cols) {
    std::string out = "\x1b[H\x1b[2J";
    auto line = [&](const std::string& text, bool inverse = false) {
      const std::string s = Safe(text);
      // The selected row is padded to the full width so that the inverse bar spans the screen;
      // other rows are only cut.
      out += inverse ? "\x1b[7m" + Pad(s, cols) + "\x1b[0m" : Fit(s, cols);
      out += "\r\n";
    };
    line("portwarden top - " + status + " - sort: " + sort);
    if (!flowView.empty()) {
      // The title and the hint take two lines and one stays free for the cursor after the last
      // line break. With 24 rows that leaves 21 flow lines, and the screen does not scroll.
      for (size_t i = 0; i < flowView.size() && i + 3 < rows; ++i) line(flowView[i]);
      line("(any key: back)");
    } else {
      line("u/p/c sort  up/down select  Enter flows  q quit");
      line(Pad("CUSTOMER", 18) + Pad("PORTS/LIMIT", 13, true) + " " + Pad("UTILISATION", 19) + Pad("CONNS", 9, true) +
               Pad("RATE/S", 8, true) + Pad("EXH", 7, true),
           true);
      // Three header lines plus the free last one leave 20 customers on 24 rows, the same number
      // the list request asks for as its limit.
      for (size_t i = 0; i < customers.size() && i + 4 < rows; ++i) {
        const json& c = customers[i];
        const double u = D(c, "cgnat_customer_port_utilization_ratio");
        char pct[16];
        std::snprintf(pct, sizeof pct, "%4.0f%%", u * 100);
        const std::string row =
            Pad(c.value("customer_ip", ""), 18) +
            Pad(std::to_string(U(c, "cgnat_customer_unique_ports_in_use_total")) + "/" +
                    std::to_string(U(c, "cgnat_customer_port_allowance_total")),
                13, true) +
            " " + Bar(u, 12) + " " + pct + Pad(std::to_string(U(c, "cgnat_customer_active_connections_total")), 9, true) +
            Pad(Num(c.value("cgnat_customer_connections_per_second", json())), 8, true) +
            Pad(std::to_string(U(c, "cgnat_customer_port_exhaustions_overall_total")), 7, true);
        line(row, i == selected);
      }
    }
    Screen::Write(out);
  };

  // Non-blocking mode also lets the draining loop below stop at an empty pipe. If the pipe cannot
  // be made, signals are still noticed through g_quit once the 200 ms wait ends.
  if (::pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) g_wake[0] = g_wake[1] = -1;
  PendingRequest request(t);
  // A default time point is the clock's epoch, so the first refresh is due at once. Setting
  // nextRefresh to {} later on has the same effect.
  auto nextRefresh = std::chrono::steady_clock::time_point();
  std::string pending;
  size_t rows = 24, cols = 80;
  Screen::Size(rows, cols);
  draw(rows, cols);
  while (!g_quit) {
    Screen::Size(rows, cols);
    // The list is not refreshed while a drill-down is shown or any request is running, so a
    // refresh can never displace a pending flows request.
    if (flowView.empty() && !request.Busy() && std::chrono::steady_clock::now() >= nextRefresh) {
      std::string err;
      // Asks for as many customers as draw can show: 20 on 24 rows, and at least 1 on a very small
      // terminal.
      const size_t limit = std::max<size_t>(rows > 4 ? rows - 4 : 1, 1);
      if (!request.Start("/customers?sort=" + sort + "&limit=" + std::to_string(limit), PendingRequest::kList,
                         false, err)) {
        listed(0, "", err);
        nextRefresh = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        draw(rows, cols);
      }
    }
    request.Wait(200);
    if (g_wake[0] >= 0) {
      char drain[16];
      // Bytes left in the pipe would keep it readable and make every later wait return
      // immediately.
      while (::read(g_wake[0], drain, sizeof drain) > 0) {
      }
    }
    long code = 0;
    std::string body, err;
    if (request.Done(code, body, err)) {
      if (request.kind() == PendingRequest::kList) {
        listed(code, body, err);
        // The new list may be shorter: with selected at 9 and 5 customers returned, the selection
        // moves to 4. An empty list puts it back to 0.
        if (selected >= customers.size()) selected = customers.empty() ? 0 : customers.size() - 1;
        // The two seconds count from the answer and not from the request, so a slow daemon gets a
        // pause between requests.
        nextRefresh = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      } else if (code == 200) {
        // The lines are cut to the width at this moment. An answer that is not an object throws
        // here and ends the command with a message.
        flowView = FlowLines(json::parse(body, nullptr, false), cols);
        flowView.insert(flowView.begin(), "flows of " + flowKey);
      } else if (code == 404) {
        flowView = {"flows of " + flowKey + ": the drill-down is not enabled (debug.enable_drilldown)"};
      } else {
        flowView = {"flows of " + flowKey + ": " + (code == 0 ? err : ErrorText(body, code))};
      }
      draw(rows, cols);
    }
    // Request.Wait has already done the waiting, so keys are read with a zero timeout until none
    // is left, and several typed together are handled in one pass.
    for (Key k; !g_quit && (k = ReadKey(0, pending)) != Key::kNone;) {
      if (k == Key::kQuit) {
        g_quit = true;
        break;
      }
      if (!flowView.empty() || (request.Busy() && request.kind() == PendingRequest::kFlows)) {
        // Any key leaves the drill-down (or stops waiting for it).
        request.Cancel();
        flowView.clear();
        // Makes the list due at once, because its refresh was held back during the drill-down.
        nextRefresh = {};
        continue;
      }
      switch (k) {
        case Key::kUp: if (selected > 0) --selected; break;
        case Key::kDown: if (selected + 1 < customers.size()) ++selected; break;
        // A list still in flight was asked for in the old order, so it is dropped and the next
        // pass requests the new one. The same holds for the two cases below.
        case Key::kSortUtil: sort = "utilization"; nextRefresh = {}; request.Cancel(); break;
        case Key::kSortPorts: sort = "ports"; nextRefresh = {}; request.Cancel(); break;
        case Key::kSortConns: sort = "connections"; nextRefresh = {}; request.Cancel(); break;
        case Key::kEnter: {
          // Covers an empty list, where selected is 0 and there is no customer to index.
          if (selected >= customers.size()) break;
          flowKey = customers[selected].value("customer_ip", "");
          std::string e;
          // Start drops a list request that is still running. Until the flows answer arrives
          // flowView stays empty, and the busy request alone marks the drill-down as pending.
          if (!request.Start("/customers/" + PathKey(flowKey) + "/flows", PendingRequest::kFlows, true, e)) {
            flowView = {"flows of " + flowKey + ": " + e};
          } else {
            status = "asking for the flows of " + flowKey + "... (any key: back)";
          }
          break;
        }
        default: break;
      }
      draw(rows, cols);
    }
  }
  request.Cancel();
  return 0;
}

}  // namespace

bool IsConsoleCommand(const std::vector<std::string>& args) {
  return !args.empty() && (args[0] == "top" || args[0] == "customer" || args[0] == "lookup");
}

// Call only when IsConsoleCommand returned true for args, since args[0] is read without a check.
int RunConsoleCommand(const std::vector<std::string>& args) {
  // Handed over before ParseOptions, which knows only the options and single KEY of the other two
  // commands.
  if (args[0] == "lookup") {
    // An answer of another shape is reported, not thrown.
    try {
      return RunLookup(args);
    } catch (const json::exception& e) {
      std::fprintf(stderr, "portwarden: unexpected answer from the daemon: %s\n", Safe(e.what()).c_str());
      return 1;
    }
  }
  Options o;
  std::string err;
  if (!ParseOptions(args, o, err)) {
    std::fprintf(stderr, "portwarden: %s\n%s", err.c_str(), Usage().c_str());
    return 2;
  }
  Target t;
  if (!ResolveTarget(o.config, o.addr, t, err)) {
    std::fprintf(stderr, "portwarden: %s\n", err.c_str());
    return 1;
  }
  // An answer of another shape (another program on that port, another version) is
  // reported, not thrown; the terminal is given back on the way out.
  try {
    return o.command == "top" ? RunTop(t) : RunCustomer(o, t);
  } catch (const json::exception& e) {
    std::fprintf(stderr, "portwarden: unexpected answer from %s: %s\n", t.base.c_str(), Safe(e.what()).c_str());
    return 1;
  }
}

}  // namespace portwarden::app
