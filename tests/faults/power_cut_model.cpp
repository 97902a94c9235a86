#include "faults/power_cut_model.h"

#include <algorithm>
#include <set>

namespace orvelgate::faults {
namespace {

constexpr PowerCutModel::Node kRoot = 1;

std::string Child(const std::string& folder, const std::string& leaf) {
  return (folder == "/" ? "" : folder) + "/" + leaf;
}

std::string ParentOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

void WriteAt(std::string& data, uint64_t offset, std::string_view bytes) {
  if (data.size() < offset + bytes.size()) data.resize(offset + bytes.size(), '\0');
  data.replace(offset, bytes.size(), bytes);
}

}  // namespace

PowerCutModel::PowerCutModel() { items_[next_++].folder = true; }

PowerCutModel::PowerCutModel(const Tree& start) : PowerCutModel() {
  for (const auto& [path, entry] : start) {  // parents come first
    if (const Node node = Add(entry.folder, path); node != 0) items_[node].live = entry.bytes;
  }
  SyncAll();
}

PowerCutModel::Place PowerCutModel::Locate(const std::string& path) const {
  if (path.size() < 2 || path[0] != '/' || path.back() == '/') return {};
  const auto slash = path.rfind('/');
  const Node folder = Lookup(ParentOf(path));
  if (folder == 0 || !items_.at(folder).folder) return {};
  return {folder, path.substr(slash + 1)};
}

PowerCutModel::Node PowerCutModel::Lookup(const std::string& path) const {
  if (path == "/") return kRoot;
  Node node = kRoot;
  std::size_t from = 1;
  while (from <= path.size()) {
    const auto to = std::min(path.find('/', from), path.size());
    const Item& item = items_.at(node);
    const auto found = item.names.find(path.substr(from, to - from));
    if (!item.folder || found == item.names.end()) return 0;
    node = found->second;
    from = to + 1;
  }
  return node;
}

PowerCutModel::Item* PowerCutModel::FileItem(Node file) {
  const auto found = items_.find(file);
  return found == items_.end() || found->second.folder ? nullptr : &found->second;
}

PowerCutModel::Node PowerCutModel::Add(bool folder, const std::string& path) {
  const Place place = Locate(path);
  if (place.folder == 0 || items_[place.folder].names.contains(place.leaf)) return 0;
  const Node node = next_++;
  items_[node].folder = folder;
  items_[place.folder].names[place.leaf] = node;
  NamesChanged({{place.folder, place.leaf, node}});
  return node;
}

void PowerCutModel::Changed(Node file, DataChange change) {
  Item& item = items_[file];
  if (change.truncate) {
    item.live.resize(change.offset, '\0');
  } else {
    WriteAt(item.live, change.offset, change.bytes);
  }
  item.pendingData.push_back(std::move(change));
}

void PowerCutModel::NamesChanged(NameOperation operation) {
  pendingNames_.push_back(std::move(operation));
}

std::map<PowerCutModel::Node, std::size_t> PowerCutModel::PendingWrites() const {
  std::map<Node, std::size_t> pending;
  for (const auto& [node, item] : items_) {
    std::size_t units = 0;
    for (const DataChange& change : item.pendingData) {
      units += change.truncate ? 1 : change.bytes.size();
    }
    if (units > 0) pending[node] = units;
  }
  return pending;
}

bool PowerCutModel::CreateFile(const std::string& path) { return Add(false, path) != 0; }

bool PowerCutModel::MakeFolder(const std::string& path) { return Add(true, path) != 0; }

bool PowerCutModel::Write(Node file, uint64_t offset, std::string_view bytes) {
  if (!FileItem(file)) return false;
  Changed(file, {offset, std::string(bytes), false});
  return true;
}

bool PowerCutModel::Truncate(Node file, uint64_t size) {
  if (!FileItem(file)) return false;
  Changed(file, {size, "", true});
  return true;
}

bool PowerCutModel::SyncFile(Node file) {
  Item* item = FileItem(file);
  if (!item) return false;
  item->durable = item->live;
  item->pendingData.clear();
  return true;
}

// The folder's entries are durable as they are: its part of every pending operation is
// done, and an operation with nothing left is no longer pending.
bool PowerCutModel::SyncFolder(const std::string& path) {
  const Node node = Lookup(path);
  if (node == 0 || !items_[node].folder) return false;
  items_[node].durableNames = items_[node].names;
  for (NameOperation& operation : pendingNames_) {
    std::erase_if(operation, [&](const NameChange& change) { return change.folder == node; });
  }
  std::erase_if(pendingNames_, [](const NameOperation& operation) { return operation.empty(); });
  return true;
}

// As rename(2): a file replaces a file, a folder an empty folder; a folder never goes
// below itself.
bool PowerCutModel::Rename(const std::string& from, const std::string& to) {
  const Place source = Locate(from), target = Locate(to);
  const Node node = Lookup(from), replaced = Lookup(to);
  if (node == 0 || source.folder == 0 || target.folder == 0 || to.starts_with(from + "/"))
    return false;
  if (node == replaced) return true;
  if (replaced != 0) {
    const Item& old = items_[replaced];
    if (old.folder != items_[node].folder || (old.folder && !old.names.empty())) return false;
  }
  items_[source.folder].names.erase(source.leaf);
  items_[target.folder].names[target.leaf] = node;
  NamesChanged({{source.folder, source.leaf, 0}, {target.folder, target.leaf, node}});
  return true;
}

bool PowerCutModel::Link(const std::string& existing, const std::string& path) {
  const Node node = Lookup(existing);
  const Place place = Locate(path);
  if (!FileItem(node) || place.folder == 0 || items_[place.folder].names.contains(place.leaf))
    return false;
  items_[place.folder].names[place.leaf] = node;
  NamesChanged({{place.folder, place.leaf, node}});
  return true;
}

bool PowerCutModel::Unlink(const std::string& path) {
  const Place place = Locate(path);
  if (!FileItem(Lookup(path))) return false;
  items_[place.folder].names.erase(place.leaf);
  NamesChanged({{place.folder, place.leaf, 0}});
  return true;
}

bool PowerCutModel::RemoveFolder(const std::string& path) {
  const Node node = Lookup(path);
  if (node == 0 || node == kRoot || !items_[node].folder || !items_[node].names.empty())
    return false;
  const Place place = Locate(path);
  items_[place.folder].names.erase(place.leaf);
  NamesChanged({{place.folder, place.leaf, 0}});
  return true;
}

void PowerCutModel::SyncAll() {
  for (auto& [node, item] : items_) {
    item.durable = item.live;
    item.pendingData.clear();
    item.durableNames = item.names;
  }
  pendingNames_.clear();
}

PowerCutModel::Items PowerCutModel::AtCut(const Survivors& kept) const {
  Items items = items_;
  const std::size_t names = std::min(kept.names, pendingNames_.size());
  for (std::size_t i = 0; i < names; ++i) {
    for (const NameChange& change : pendingNames_[i]) {
      auto& entries = items[change.folder].durableNames;
      if (change.node == 0) {
        entries.erase(change.leaf);
      } else {
        entries[change.leaf] = change.node;
      }
    }
  }
  for (const auto& [node, count] : kept.writes) {
    const auto found = items.find(node);
    if (found == items.end()) continue;
    Item& item = found->second;
    std::size_t units = count;
    for (const DataChange& change : item.pendingData) {
      if (units == 0) break;
      if (change.truncate) {
        item.durable.resize(change.offset, '\0');
        --units;
      } else {
        const std::size_t torn = std::min(units, change.bytes.size());
        WriteAt(item.durable, change.offset, std::string_view(change.bytes).substr(0, torn));
        units -= torn;
      }
    }
  }
  return items;
}

// A folder met again under a second durable name (possible only when folders moved
// between unsynced parents) is taken once.
std::map<std::string, PowerCutModel::Found> PowerCutModel::Walk(const Items& items,
                                                                bool durable) {
  std::map<std::string, Found> paths;
  std::set<Node> seen{kRoot};
  std::vector<std::pair<std::string, Node>> folders{{"/", kRoot}};
  while (!folders.empty()) {
    const auto [path, folder] = folders.back();
    folders.pop_back();
    const Item& item = items.at(folder);
    for (const auto& [leaf, node] : durable ? item.durableNames : item.names) {
      const bool isFolder = items.at(node).folder;
      if (isFolder && !seen.insert(node).second) continue;
      paths[Child(path, leaf)] = {node, isFolder};
      if (isFolder) folders.emplace_back(Child(path, leaf), node);
    }
  }
  return paths;
}

Tree PowerCutModel::ToTree(const Items& items, const std::map<std::string, Found>& walk,
                           bool durable) {
  Tree tree;
  for (const auto& [path, found] : walk) {
    const Item& item = items.at(found.node);
    tree[path] = {found.folder, found.folder ? "" : durable ? item.durable : item.live};
  }
  return tree;
}

Tree PowerCutModel::Live() const { return ToTree(items_, Walk(items_, false), false); }

Tree PowerCutModel::Durable(const Survivors& kept) const {
  const Items cut = AtCut(kept);
  return ToTree(cut, Walk(cut, true), true);
}

CutPlan PowerCutModel::PlanCut(const Survivors& kept) const {
  const Items cut = AtCut(kept);
  const auto live = Walk(items_, false), durable = Walk(cut, true);
  std::set<std::string> same;
  for (const auto& [path, found] : live) {  // parents first
    const auto there = durable.find(path);
    const std::string parent = ParentOf(path);
    if (there != durable.end() && there->second.node == found.node &&
        (found.folder || items_.at(found.node).live == cut.at(found.node).durable) &&
        (parent == "/" || same.contains(parent)))
      same.insert(path);
  }
  CutPlan plan;
  for (auto it = live.rbegin(); it != live.rend(); ++it) {
    if (!same.contains(it->first)) plan.remove.push_back(it->first);
  }
  for (const auto& [path, found] : durable) {
    if (same.contains(path)) continue;
    plan.write.emplace_back(path, TreeEntry{found.folder, found.folder ? "" : cut.at(found.node).durable});
  }
  return plan;
}

PowerCutModel::Survivors RandomSurvivors(const PowerCutModel& model, std::mt19937_64& random) {
  const auto upTo = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n)(random);
  };
  PowerCutModel::Survivors kept;
  kept.names = upTo(model.PendingNames());
  for (const auto& [file, count] : model.PendingWrites()) kept.writes[file] = upTo(count);
  return kept;
}

}  // namespace orvelgate::faults
