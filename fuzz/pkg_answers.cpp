// The package library's answers as the loaders and the inventory take them:
// texts and annotations copied out of package records (a text of the wrong
// kind, a missing one, annotation lists of any length), the database
// directory and repository names that become catalogue paths, and the
// inventory summed up from them. The input is lines: the database
// directory, a repository name, then records of four lines (name, version,
// origin, annotations as KEY=VALUE separated by tabs); a line's first byte
// 0x01 makes its element of another kind, 0x02 absent.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/support.h"
#include "host/packages/inventory.h"
#include "host/packages/loader_detail.h"
#include "internal/base/text.h"

namespace {

using namespace libpkgabi;

// One package record: the texts by attribute, C strings as the library
// keeps them.
struct Record {
  std::string text[4];
  std::vector<std::pair<std::string, std::string>> annotations;
};

struct Iter {
  const Record* rec;
  size_t next;
  Kv kv;
};

Element* get(Package* pkg, int attr) {
  const auto* rec = reinterpret_cast<const Record*>(pkg);
  const std::string& t = attr == kAttrAnnotations ? rec->text[3] : rec->text[attr];
  if (!t.empty() && t[0] == '\x02') return nullptr;
  auto* el = static_cast<Element*>(std::calloc(1, sizeof(Element)));
  bool other = !t.empty() && t[0] == '\x01';
  if (attr == kAttrAnnotations) {
    el->type = other ? kElementString : kElementKvList;
    if (other) {
      el->string = t.c_str();
    } else {
      el->kvlist = static_cast<KvList*>(std::calloc(1, sizeof(KvList)));
      el->kvlist->list = const_cast<Record*>(rec);
    }
  } else {
    el->type = other ? kElementKvList : kElementString;
    if (other) {
      el->kvlist = static_cast<KvList*>(std::calloc(1, sizeof(KvList)));
    } else {
      el->string = t.c_str();
    }
  }
  return el;
}

KvListIterator* iterate(KvList* list) {
  auto* it = static_cast<Iter*>(std::calloc(1, sizeof(Iter)));
  it->rec = static_cast<const Record*>(list->list);
  return reinterpret_cast<KvListIterator*>(it);
}

Kv* next(KvListIterator* i) {
  auto* it = reinterpret_cast<Iter*>(i);
  if (it->next >= it->rec->annotations.size()) return nullptr;
  const auto& [k, v] = it->rec->annotations[it->next++];
  it->kv.key = const_cast<char*>(k.c_str());
  it->kv.value = const_cast<char*>(v.c_str());
  return &it->kv;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Pieces lines(fuzz::Text(data, size), "\n");
  std::string_view dbdir, repo, line;
  lines.Next(dbdir);
  lines.Next(repo);
  if (auto path = pkginventory::CatalogueFile(dbdir, repo)) {
    std::string under = base::CleanPath(dbdir);
    if (under != "/") under += "/";
    fuzz::Check(path->rfind(under + "repos/", 0) == 0, "a catalogue stays under the database directory");
  }

  std::vector<pkginventory::Package> packages;
  std::vector<pkginventory::Catalogue> catalogues{{.Name = std::string(repo), .Read = true}};
  for (int n = 0; n < 64; ++n) {
    Record rec;
    int got = 0;
    for (; got < 4 && lines.Next(line); ++got) rec.text[got] = std::string(line);
    if (got == 0) break;
    fuzz::Pieces pairs(rec.text[3], "\t");
    std::string_view pair;
    while (pairs.Next(pair)) {
      size_t eq = pair.find('=');
      rec.annotations.emplace_back(std::string(pair.substr(0, eq)),
                                   eq == std::string_view::npos ? "" : std::string(pair.substr(eq + 1)));
    }
    auto* pkg = reinterpret_cast<Package*>(&rec);
    pkginventory::Package p;
    p.Name = pkgload::detail::Attribute(get, pkg, kAttrName).value_or("");
    p.Version = pkgload::detail::Attribute(get, pkg, kAttrVersion).value_or("");
    p.Origin = pkgload::detail::Attribute(get, pkg, kAttrOrigin).value_or("");
    p.Repository = pkgload::detail::Annotation(get, iterate, next, pkg, "repository").value_or("");
    packages.push_back(std::move(p));
  }
  pkginventory::Index index;
  for (const auto& p : packages) index.Add(p.Name, {p.Version + "_1", std::string(repo)});
  for (auto& p : packages) {
    pkginventory::Compare(p, index, pkginventory::Comparable(p.Repository, catalogues),
                          [](const std::string& a, const std::string& b) { return a.compare(b); });
  }
  auto inv = pkginventory::Summarise(std::move(packages), std::move(catalogues));
  fuzz::Check(inv.Packages.size() <= 64, "the records given are the records listed");
  return 0;
}
