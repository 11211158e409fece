// The virtual handheld's databases: database, record and resource calls.
#include "vhh/server.h"
#include "vhh/wire.h"

namespace vhh {
using namespace wire;

std::optional<Bytes> Server::database_call(const Call &) { throw Refuse{kErrIllegalFunction}; }
std::optional<Bytes> Server::record_call(const Call &) { throw Refuse{kErrIllegalFunction}; }
std::optional<Bytes> Server::resource_call(const Call &) { throw Refuse{kErrIllegalFunction}; }

std::vector<Database> Server::databases() const {
  std::lock_guard<std::mutex> lock(mu_);
  return dbs_;
}
std::optional<Database> Server::database(const std::string &name) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const Database &d : dbs_)
    if (d.name == name) return d;
  return std::nullopt;
}
void Server::put_database(const Database &db) {
  std::lock_guard<std::mutex> lock(mu_);
  for (Database &d : dbs_)
    if (d.name == db.name && d.card == db.card) {
      d = db;
      return;
    }
  dbs_.push_back(db);
}
bool Server::remove_database(const std::string &name) {
  std::lock_guard<std::mutex> lock(mu_);
  for (std::size_t i = 0; i < dbs_.size(); ++i)
    if (dbs_[i].name == name) {
      dbs_.erase(dbs_.begin() + static_cast<std::ptrdiff_t>(i));
      return true;
    }
  return false;
}
std::vector<Record> Server::records(const std::string &name) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const Database &d : dbs_)
    if (d.name == name) return d.records;
  return {};
}
std::vector<Preference> Server::preferences() const {
  std::lock_guard<std::mutex> lock(mu_);
  return prefs_;
}
std::optional<Preference> Server::preference(std::uint32_t creator, std::uint16_t id,
                                             bool backup) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const Preference &p : prefs_)
    if (p.creator == creator && p.id == id && p.backup == backup) return p;
  return std::nullopt;
}
void Server::put_preference(const Preference &p) {
  std::lock_guard<std::mutex> lock(mu_);
  for (Preference &q : prefs_)
    if (q.creator == p.creator && q.id == p.id && q.backup == p.backup) {
      q = p;
      return;
    }
  prefs_.push_back(p);
}

}  // namespace vhh
