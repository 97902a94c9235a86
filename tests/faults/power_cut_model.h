#pragma once
// What a disk keeps of a folder tree through a power cut. Two cut models:
//
// The strict one: the strictest rules that Linux file systems allow (those of POSIX and
// of fsync(2); ext4 and xfs often keep more):
//
//  - A file's data and size are durable as they were at its last fsync or fdatasync (alike
//    here). Whatever was written or truncated since is lost: a file that was never synced
//    is empty after a cut, when its name survives at all.
//  - A creation, rename, link or unlink is durable only once the folder holding the name
//    is synced (fsync on the folder). Until then the folder's durable names are its old
//    ones: a new name vanishes, an unlinked or renamed-over name comes back with its old
//    file's durable data, and a renamed file is back under its old name. A file's own
//    fsync does not make its name durable, nor does a folder's sync make its parent's.
//  - Files and folders only; modes, owners and times are not kept.
//
// The prefix one, as a journaling file system such as ext4 commits on its own every few
// seconds, whatever the program asked: besides all that the strict model keeps, an
// in-order prefix of the name operations (create, mkdir, rename, link, unlink, rmdir)
// not yet made durable by a sync of their folder survives, in one order across all
// folders; and each file keeps a prefix of its writes and truncations since its last
// sync, byte by byte: the last write kept may be torn. Which prefixes is the cut's choice (Survivors; RandomSurvivors picks them). With
// nothing chosen it is the strict model's cut. A rename between two folders, one of
// them synced since, survives in the other as its own step.
//
// The power-cut disk hands it every change that succeeded on its backing folder and asks
// it what a cut leaves. Paths are absolute within the disk ("/spool/a.dd8"); the root "/"
// is always there. No I/O.

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace orvelgate::faults {

struct TreeEntry {
  bool folder = false;
  std::string bytes;  // a file's contents
  bool operator==(const TreeEntry&) const = default;
};
// Every path below the root, parents before their children.
using Tree = std::map<std::string, TreeEntry>;

// What turns the tree as it is into the tree a cut leaves: names to remove (children
// before their folders) and names to write again (folders before their children). Names
// whose file or folder is the same in both, with the same data, are left alone.
struct CutPlan {
  std::vector<std::string> remove;
  std::vector<std::pair<std::string, TreeEntry>> write;
};

enum class CutModel { Strict, Prefix };

class PowerCutModel {
 public:
  using Node = uint64_t;  // a file or folder, under whatever names it has

  // What a cut keeps of what was not synced: the first `names` of the pending name
  // operations, and for each file named in `writes` that many units of its pending
  // changes, in order: a byte of a write, or a whole truncation (files not named keep
  // none). Empty: the strict model's cut.
  struct Survivors {
    std::size_t names = 0;
    std::map<Node, std::size_t> writes;
    bool operator==(const Survivors&) const = default;
  };

  PowerCutModel();                            // an empty root, durable
  explicit PowerCutModel(const Tree& start);  // all of it durable

  // The file or folder under `path` now; 0 when there is none.
  Node Lookup(const std::string& path) const;

  // Each returns false, changing nothing, when the tree as it is does not allow it (the
  // disk's backing folder and the model disagree).
  bool CreateFile(const std::string& path);  // a new empty file
  bool MakeFolder(const std::string& path);
  bool Write(Node file, uint64_t offset, std::string_view bytes);
  bool Truncate(Node file, uint64_t size);
  bool SyncFile(Node file);
  bool SyncFolder(const std::string& path);
  bool Rename(const std::string& from, const std::string& to);  // replaces `to`
  bool Link(const std::string& existing, const std::string& path);
  bool Unlink(const std::string& path);
  bool RemoveFolder(const std::string& path);
  // Everything as it is now becomes durable (`sync`, then a clean shutdown).
  void SyncAll();

  // Name operations not yet made durable by their folders' syncs, in the order made.
  std::size_t PendingNames() const { return pendingNames_.size(); }
  // Files with writes or truncations since their last sync, with how many units.
  std::map<Node, std::size_t> PendingWrites() const;

  Tree Live() const;
  // The strict model's cut without `kept`.
  Tree Durable() const { return Durable(Survivors{}); }
  Tree Durable(const Survivors& kept) const;
  CutPlan PlanCut() const { return PlanCut(Survivors{}); }
  CutPlan PlanCut(const Survivors& kept) const;

 private:
  // A write (`bytes` at `offset`) or, when `truncate`, a truncation to `offset`.
  struct DataChange {
    uint64_t offset = 0;
    std::string bytes;
    bool truncate = false;
  };
  struct Item {
    bool folder = false;
    std::string live, durable;                     // a file's data
    std::vector<DataChange> pendingData;           // since `durable`, in order
    std::map<std::string, Node> names, durableNames;  // a folder's entries
  };
  // One entry of a folder set to a node, or removed when `node` is 0.
  struct NameChange {
    Node folder = 0;
    std::string leaf;
    Node node = 0;
  };
  using NameOperation = std::vector<NameChange>;  // a rename changes two entries
  using Items = std::map<Node, Item>;
  struct Place {
    Node folder = 0;
    std::string leaf;
  };
  struct Found {
    Node node = 0;
    bool folder = false;
  };

  // The folder that holds `path` and its last name; folder 0 when there is none.
  Place Locate(const std::string& path) const;
  Item* FileItem(Node file);
  Node Add(bool folder, const std::string& path);
  void Changed(Node file, DataChange change);
  void NamesChanged(NameOperation operation);
  // The items with their durable side as a cut keeps it.
  Items AtCut(const Survivors& kept) const;
  // Every path below the root with its node, by the live or the durable entries.
  static std::map<std::string, Found> Walk(const Items& items, bool durable);
  static Tree ToTree(const Items& items, const std::map<std::string, Found>& walk, bool durable);

  Items items_;
  std::vector<NameOperation> pendingNames_;
  Node next_ = 1;
};

// Prefixes chosen at random, each uniformly from none to all: the prefix model's cut.
PowerCutModel::Survivors RandomSurvivors(const PowerCutModel& model, std::mt19937_64& random);

}  // namespace orvelgate::faults
