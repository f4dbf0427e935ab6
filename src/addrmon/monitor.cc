/*
 * Keeps two views of which customer owns which interface address: a map from address to customer,
 * and a list of address texts per customer. The customer id is cut out of the interface name by a
 * regular expression. Start subscribes to address changes, scans what exists, then hands the
 * subscription to one task that applies each change through HandleAddrUpdate and rescans when
 * notifications are lost. Changes publish a fresh copy of the address map, so lookups read it
 * without taking the customers lock, while the lists sit behind customers_mu_ and a lock per list.
 * Map changes load, copy and store in separate steps, so they count on one writer at a time.
 */
#include "addrmon/monitor.h"

#include <re2/re2.h>

#include <algorithm>

#include "addrmon/rtnl.h"
#include "core/mutex.h"
#include "core/thread_name.h"

namespace portwarden::addrmon {

// Builds the id from the first capture group, plus a dot and the second when that one matched
// text. With the pattern (\d+)\.(\d+), the name ppp12.7 gives "12.7". A null pattern, no group, no
// match or an empty first group all give "", which callers take as no customer.
std::string ParseCustomerIDWithPattern(std::string_view name, const re2::RE2* pattern) {
  if (!pattern) return "";
  const int groups = pattern->NumberOfCapturingGroups();
  if (groups < 1) return "";
  re2::StringPiece sub[3];
  // Slot 0 holds the whole match, so one group needs 2 slots and two need 3. Groups past the
  // second are ignored, which keeps n within the array.
  const int n = std::min(groups, 2) + 1;
  if (!pattern->Match(re2::StringPiece(name.data(), name.size()), 0, name.size(), re2::RE2::UNANCHORED, sub, n)) {
    return "";
  }
  if (sub[1].empty()) return "";
  std::string id(sub[1].data(), sub[1].size());
  if (groups >= 2 && !sub[2].empty()) {
    id.push_back('.');
    id.append(sub[2].data(), sub[2].size());
  }
  return id;
}

// An empty pattern selects the default. A pattern without a capture group still compiles here, but
// every name then parses to an empty id and nothing gets mapped.
core::Result<std::shared_ptr<InterfaceMatcher>> InterfaceMatcher::New(const std::string& pattern) {
  RE2::Options opts;
  // A bad pattern comes back to the caller as an error, so RE2 need not log it as well.
  opts.set_log_errors(false);
  auto re = std::make_shared<const RE2>(pattern.empty() ? kDefaultInterfacePattern : pattern, opts);
  if (!re->ok()) return core::Error::New(re->error());
  auto m = std::make_shared<InterfaceMatcher>();
  m->pattern_ = re;
  return m;
}

// The match is unanchored: a pattern that must cover the whole name needs its own ^ and $.
// pattern_ is dereferenced unchecked, so it has to be set, as New does.
bool InterfaceMatcher::Matches(std::string_view name) const {
  return RE2::PartialMatch(re2::StringPiece(name.data(), name.size()), *pattern_);
}

std::string InterfaceMatcher::ParseCustomerID(std::string_view name) const {
  return ParseCustomerIDWithPattern(name, pattern_.get());
}

core::Result<std::unique_ptr<Monitor>> Monitor::New(const std::string& pattern, core::Logger* logger) {
  auto m = InterfaceMatcher::New(pattern);
  if (!m.ok()) return core::Error::Wrap("compile interface pattern", m.error());
  if (!logger) {
    static core::Logger fallback;
    logger = &fallback;
  }
  return std::unique_ptr<Monitor>(new Monitor(*m, logger));
}

Monitor::~Monitor() { Stop(); }

// A failed lookup returns "" and is not cached, so the next update for that index asks again.
// link_names_ has no lock of its own: Start's scan fills it before the task exists, and the task
// uses it from then on.
std::string Monitor::LinkName(int index) {
  if (auto it = link_names_.find(index); it != link_names_.end()) return it->second;
  auto l = GetLinkByIndex(index);
  if (!l.ok()) return "";
  link_names_[index] = l->name;
  return l->name;
}

core::Error Monitor::ScanExistingAddresses() {
  auto links = ListLinks();
  if (!links.ok()) return core::Error::Wrap("list links", links.error());
  std::vector<Mapping> found;
  for (const auto& link : *links) {
    // Names that do not match are cached too, which spares a link query when an update for that
    // interface arrives.
    link_names_[link.index] = link.name;
    if (!matcher_->Matches(link.name)) continue;
    std::string id = matcher_->ParseCustomerID(link.name);
    if (id.empty()) continue;
    auto addrs = ListAddresses(link.index);
    if (!addrs.ok()) {
      logger_->Warn("Failed to list addresses for interface",
                    {{"interface", link.name}, core::ErrorField(addrs.error())});
      continue;
    }
    for (const auto& ip : *addrs) {
      if (!ip.empty()) found.push_back(Mapping{ip, id, link.name});
    }
  }
  // The scan is the whole truth: one new map (linear in the addresses), and mappings
  // that are gone since the last scan go with the old one.
  ReplaceAll(found);
  logger_->Debug("Initial address scan complete", {{"mappings", static_cast<long long>(mapping_count_.load())}});
  return core::Error();
}

core::Error Monitor::Start(const core::Context& ctx) {
  auto [mctx, cancel] = core::Context::WithCancel(ctx);
  cancel_ = cancel;
  // Subscribed first, then scanned: an address added meanwhile is in the scan or
  // among the notifications queued for the task (or both; adding is idempotent),
  // never in neither.
  auto sub = Subscription::Open();
  if (!sub.ok()) return core::Error::Wrap("subscribe to address updates", sub.error());
  if (core::Error err = ScanExistingAddresses()) return core::Error::Wrap("scan existing addresses", err);
  if (after_scan_) after_scan_();
  task_ = std::jthread([this, mctx = mctx, sub = std::shared_ptr<Subscription>(std::move(*sub))] {
    core::NameThisThread("pw-addrmon");
    for (;;) {
      core::Error err = sub->Run([this](const AddrUpdate& u) { HandleAddrUpdate(u.link_index, u.ip, u.added); },
                                 [this](const Link& l, bool removed) {
                                   // Names are kept after a link goes, since its address removals can follow.
                                   if (!removed || !link_names_.count(l.index)) link_names_[l.index] = l.name;
                                 },
                                 mctx.token());
      // Lost notifications are the one outcome that keeps the task going: the same subscription is
      // run again after the rescan.
      if (err.Is(ErrNotificationsLost()) && !mctx.Done()) {
        // Catch up with what the lost notifications would have added.
        logger_->Warn("Address notifications lost, rescanning interfaces");
        (void)ScanExistingAddresses();
        continue;
      }
      return;  // cancelled, or the socket failed: the maps stay as they are
    }
  });
  logger_->Info("Address monitor started", {{"pattern", matcher_->Pattern().pattern()}});
  return core::Error();
}

void Monitor::Stop() {
  // Only the first call does the work, so the destructor can follow an explicit Stop.
  if (stopped_.exchange(true)) return;
  // Cancel has to come before the join, which otherwise waits on a Run that nobody told to end.
  if (cancel_) cancel_();
  if (task_.joinable()) task_.join();
  done_ = true;
}

void Monitor::HandleAddrUpdate(int link_index, const core::IPAddr& ip, bool added) {
  std::string name = LinkName(link_index);
  if (name.empty()) {
    logger_->Debug("Failed to get link by index", {{"link_index", link_index}, {"error", "link not found"}});
    return;
  }
  if (!matcher_->Matches(name)) return;
  std::string id = matcher_->ParseCustomerID(name);
  if (id.empty() || ip.empty()) return;
  added ? AddMapping(ip, id, name) : RemoveMapping(ip, id, name);
}

void Monitor::AddMapping(const core::IPAddr& ip_in, const std::string& customer_id, const std::string& ifname) {
  // Keys are stored in their unmapped form; removal, rescan and lookup convert the same way, or
  // they would miss the entry.
  const core::IPAddr ip = ip_in.Unmap();
  const std::string text = ip.String();
  auto current = ip_to_customer_.load();
  std::string previous;
  if (auto it = current->find(ip); it != current->end()) {
    // A repeated add ends here, which lets Start see one address both in the scan and in the
    // queue.
    if (it->second == customer_id) return;
    previous = it->second;
    logger_->Warn("IP address moved to different customer",
                  {{"ip", text}, {"old_customer", previous}, {"new_customer", customer_id}, {"interface", ifname}});
  }
  // Readers may still hold the current map, so it is copied and replaced, never edited. Each
  // change therefore costs a copy of all mappings.
  auto next = std::make_shared<AddrMap>(*current);
  (*next)[ip] = customer_id;
  ip_to_customer_.store(std::move(next));
  // One owner per address: a move takes it from the old customer's list.
  if (!previous.empty()) {
    DropFromSet(previous, text);
  } else {
    // Only a new address raises the count. One address moving from customer A to B leaves it at 1.
    mapping_count_.fetch_add(1);
  }
  std::shared_ptr<IPSet> set;
  {
    core::UniqueLock lock(customers_mu_);
    auto& slot = customer_to_i_ps_[customer_id];
    if (!slot) slot = std::make_shared<IPSet>();
    set = slot;
  }
  {
    // customers_mu_ is already released; the shared pointer keeps the list alive.
    core::UniqueLock lock(set->mu);
    if (std::find(set->ips.begin(), set->ips.end(), text) == set->ips.end()) set->ips.push_back(text);
  }
  logger_->Debug("Address added to customer mapping", {{"ip", text}, {"customer", customer_id}, {"interface", ifname}});
}

void Monitor::DropFromSet(const std::string& customer_id, const std::string& text) {
  core::UniqueLock lock(customers_mu_);
  auto s = customer_to_i_ps_.find(customer_id);
  if (s == customer_to_i_ps_.end()) return;
  // The lock order is customers_mu_ first, then the list's own lock. Code that needs both must
  // keep it.
  core::UniqueLock set_lock(s->second->mu);
  auto& ips = s->second->ips;
  ips.erase(std::remove(ips.begin(), ips.end(), text), ips.end());
  if (ips.empty()) {
    // Unlocked before the erase, which may free the list along with the mutex being held.
    set_lock.Unlock();
    customer_to_i_ps_.erase(s);  // a customer with no address left is no longer listed
  }
}

void Monitor::RemoveMapping(const core::IPAddr& ip_in, const std::string& customer_id, const std::string& ifname) {
  const core::IPAddr ip = ip_in.Unmap();
  const std::string text = ip.String();
  auto current = ip_to_customer_.load();
  auto it = current->find(ip);
  if (it == current->end()) return;
  // If an address moves from A to B and B's add arrives first, A's late removal finds B as owner
  // and must leave the entry alone.
  if (it->second != customer_id) {
    logger_->Warn(
        "IP address customer mismatch during removal",
        {{"ip", text}, {"expected_customer", customer_id}, {"actual_customer", it->second}, {"interface", ifname}});
    return;
  }
  auto next = std::make_shared<AddrMap>(*current);
  next->erase(ip);
  ip_to_customer_.store(std::move(next));
  DropFromSet(customer_id, text);
  mapping_count_.fetch_sub(1);
  logger_->Debug("Address removed from customer mapping",
                 {{"ip", text}, {"customer", customer_id}, {"interface", ifname}});
}

void Monitor::ReplaceAll(const std::vector<Mapping>& found) {
  auto current = ip_to_customer_.load();
  auto next = std::make_shared<AddrMap>();
  next->reserve(found.size());
  std::map<std::string, std::shared_ptr<IPSet>> sets;
  for (const auto& m : found) {
    const core::IPAddr ip = m.ip.Unmap();
    auto [it, inserted] = next->try_emplace(ip, m.customer);
    if (!inserted) continue;  // the same address on two interfaces: the first stands
    if (auto c = current->find(ip); c != current->end() && c->second != m.customer) {
      logger_->Warn(
          "IP address moved to different customer",
          {{"ip", ip.String()}, {"old_customer", c->second}, {"new_customer", m.customer}, {"interface", m.ifname}});
    }
    auto& slot = sets[m.customer];
    if (!slot) slot = std::make_shared<IPSet>();
    core::LockGuard set_lock(slot->mu);  // not shared yet, but the contract holds from the start
    slot->ips.push_back(ip.String());
  }
  size_t gone = 0;
  // Counts old addresses missing from the new map: a, b, c replaced by b, c, d gives 1.
  for (const auto& [ip, id] : *current) gone += next->count(ip) == 0;
  // Read before the store below, which moves next away and leaves it null.
  const auto count = static_cast<int64_t>(next->size());
  ip_to_customer_.store(std::move(next));
  {
    core::UniqueLock lock(customers_mu_);
    // The old lists end up in sets and are released on return, after the lock is dropped.
    customer_to_i_ps_.swap(sets);
  }
  mapping_count_.store(count);
  if (gone > 0)
    logger_->Info("Address mappings gone since the last scan removed", {{"removed", static_cast<unsigned long>(gone)}});
}

std::string Monitor::LookupCustomer(const core::IPAddr& ip) const {
  if (ip.empty()) return "";
  // The loaded pointer keeps this map alive through the search, even if a newer one is published
  // meanwhile.
  auto map = ip_to_customer_.load(std::memory_order_acquire);
  auto it = map->find(ip.Unmap());
  return it == map->end() ? "" : it->second;
}

std::vector<std::string> Monitor::GetCustomerIPs(const std::string& customer_id) const {
  std::shared_ptr<IPSet> set;
  {
    core::SharedLock lock(customers_mu_);
    auto it = customer_to_i_ps_.find(customer_id);
    if (it == customer_to_i_ps_.end()) return {};
    set = it->second;
  }
  core::SharedLock lock(set->mu);
  return set->ips;
}

std::map<std::string, std::string> Monitor::Snapshot() const {
  std::map<std::string, std::string> out;
  for (const auto& [ip, id] : *ip_to_customer_.load()) out[ip.String()] = id;
  return out;
}

// The counts are read one after the other, so during a change they can describe different moments.
MonitorStats Monitor::Stats() const {
  MonitorStats s;
  s.mapping_count = mapping_count_.load();
  {
    core::SharedLock lock(customers_mu_);
    s.customer_count = static_cast<int>(customer_to_i_ps_.size());
  }
  s.pattern = matcher_->Pattern().pattern();
  return s;
}

}  // namespace portwarden::addrmon
