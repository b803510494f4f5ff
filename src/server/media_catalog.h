// The media catalogue (media.json): the pictures and audio files the user imported for overlay
// layers, audio lanes and songs. One item per user file; registering the same file again gives
// back the item it already has.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace rvn::server {

namespace fs = std::filesystem;

enum class CopyIn { kNo, kYes };

// "<10 random hex>_<name>": the name under which the system keeps a copy or an upload.
std::string media_copy_name(const std::string& name);

// "/media/<file name of the item's path>".
std::string media_url(const Json& item);
// The item with its "url" added (what the page receives).
Json with_url(Json item);

class MediaCatalog {
 public:
  MediaCatalog(fs::path file, fs::path media_dir);

  const fs::path& file() const { return file_; }
  const fs::path& media_dir() const { return media_dir_; }

  // Every stored item, in catalogue order. A missing file reads as empty; an object with an
  // "items" list is accepted; non-objects and items without a "path" are dropped.
  std::vector<Json> items() const;

  // Registers an existing audio or image file ("~" expanded) and returns the item with its url.
  // With CopyIn::kYes a file outside the media folder is copied in (times kept) and the item
  // points at the copy (external false); otherwise the item points at the file (external true).
  // `name` is the name the user knows the file by (an upload's own name rather than the name it
  // was stored under); by default the file's name. Absent when the path is not a regular file of
  // those kinds or the copy or save fails; never throws.
  std::optional<Json> register_file(const std::string& source, CopyIn copy_in,
                                    const std::string& name = "");

 private:
  std::vector<Json> load_locked() const;
  void save_locked(const std::vector<Json>& items);

  fs::path file_;
  fs::path media_dir_;
};

}  // namespace rvn::server
