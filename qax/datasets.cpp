#include "qax/datasets.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "qax/program.h"

namespace qax {

namespace {

double MissingValue(char code) {
  // The standard missing value, or a special one: the complement of the
  // code letter in bits 40-47.
  uint64_t bits = 0xFFFFD10000000000ull;
  if (code == '_') {
    bits = 0xFFFFD20000000000ull;
  } else if (code >= 'A' && code <= 'Z') {
    bits = 0xFFFF000000000000ull | (static_cast<uint64_t>(static_cast<uint8_t>(~code)) << 40);
  }
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// A missing-value literal: "", ".", ".A"-".Z", "._" (letters case-blind).
bool MissingLiteral(const std::string& text, double* value) {
  if (text.empty() || text == ".") {
    *value = MissingValue('.');
    return true;
  }
  if (text.size() == 2 && text[0] == '.') {
    const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(text[1])));
    if ((c >= 'A' && c <= 'Z') || c == '_') {
      *value = MissingValue(c);
      return true;
    }
  }
  return false;
}

bool ParseNumber(const std::string& raw, double* value) {
  size_t a = 0, b = raw.size();
  while (a < b && std::isspace(static_cast<unsigned char>(raw[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(raw[b - 1]))) --b;
  const std::string text = raw.substr(a, b - a);
  if (MissingLiteral(text, value)) return true;
  const char* first = text.data();
  const char* last = first + text.size();
  if (*first == '+') ++first;
  auto [ptr, ec] = std::from_chars(first, last, *value);
  return ec == std::errc() && ptr == last && std::isfinite(*value);
}

// Splits one CSV record; false when a quoted field does not close on the line.
bool SplitRecord(const std::string& line, std::vector<std::string>* fields) {
  fields->clear();
  std::string field;
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
        field += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field += c;
      }
    } else if (c == '"' && field.empty()) {
      quoted = true;
    } else if (c == ',') {
      fields->push_back(field);
      field.clear();
    } else if (c != '\r') {
      field += c;
    }
  }
  fields->push_back(field);
  return !quoted;
}

}  // namespace

int32_t DataSet::find(const std::string& name) const {
  const std::string wanted = Upper(name);
  for (const Variable& v : variables) {
    if (Upper(v.name) == wanted) return v.number;
  }
  return 0;
}

HostVariableDescriptor DataSet::descriptor(int32_t number) const {
  HostVariableDescriptor d;
  std::memset(&d, ' ', sizeof d.name + sizeof d.formatName + sizeof d.label);
  std::memset(d.name, ' ', sizeof d.name);
  std::memset(d.formatName, ' ', sizeof d.formatName);
  std::memset(d.label, ' ', sizeof d.label);
  d.nameLength = d.type = d.length = d.formatWidth = d.number = d.formatDecimals = d.labelLength = d.reserved = 0;
  if (number < 1 || number > static_cast<int32_t>(variables.size())) return d;
  const Variable& v = variables[static_cast<size_t>(number - 1)];
  const size_t n = std::min(v.name.size(), sizeof d.name);
  std::memcpy(d.name, v.name.data(), n);
  d.nameLength = static_cast<int32_t>(n);
  d.type = v.type;
  d.length = v.length;
  d.formatWidth = v.formatWidth;
  d.number = v.number;
  const size_t f = std::min(v.format.size(), sizeof d.formatName);
  std::memcpy(d.formatName, v.format.data(), f);
  const size_t l = std::min(v.label.size(), sizeof d.label);
  std::memcpy(d.label, v.label.data(), l);
  d.labelLength = static_cast<int32_t>(l);
  return d;
}

std::shared_ptr<DataSet> ReadCsvDataSet(const std::string& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "The data set file " + path + " cannot be opened.";
    return nullptr;
  }
  auto ds = std::make_shared<DataSet>();
  ds->path = path;
  std::string line;
  std::vector<std::string> fields;
  if (!std::getline(in, line)) {
    *error = "The data set file " + path + " is empty: its first line must name the variables.";
    return nullptr;
  }
  if (line.size() >= 3 && static_cast<unsigned char>(line[0]) == 0xEF) line = line.substr(3);  // byte-order mark
  if (!SplitRecord(line, &fields)) {
    *error = path + ", line 1: a quoted name is not closed.";
    return nullptr;
  }
  for (size_t k = 0; k < fields.size(); ++k) {
    std::string name = fields[k];
    name.erase(0, name.find_first_not_of(" \t"));
    name.erase(name.find_last_not_of(" \t") + 1);
    if (!IsValidName(name)) {
      *error = path + ", line 1: '" + name + "' is not a valid variable name (column " + std::to_string(k + 1) + ").";
      return nullptr;
    }
    if (ds->find(name) != 0) {
      *error = path + ", line 1: the variable " + name + " is named twice.";
      return nullptr;
    }
    ds->variables.push_back(Variable{name, HostNumeric, 8, static_cast<int32_t>(k + 1), "", "", 0});
  }
  const size_t width = fields.size();
  std::vector<std::vector<std::string>> raw(width);
  std::vector<bool> numeric(width, true);
  int64_t lineNumber = 1;
  while (std::getline(in, line)) {
    ++lineNumber;
    if (line.empty() || line == "\r") continue;
    if (!SplitRecord(line, &fields)) {
      *error = path + ", line " + std::to_string(lineNumber) + ": a quoted value is not closed.";
      return nullptr;
    }
    if (fields.size() != width) {
      *error = path + ", line " + std::to_string(lineNumber) + ": " + std::to_string(fields.size()) +
               " values where the header names " + std::to_string(width) + " variables.";
      return nullptr;
    }
    double value;
    for (size_t k = 0; k < width; ++k) {
      if (numeric[k] && !ParseNumber(fields[k], &value)) numeric[k] = false;
      raw[k].push_back(std::move(fields[k]));
    }
    ++ds->rows;
  }
  ds->numbers.resize(width);
  ds->texts.resize(width);
  for (size_t k = 0; k < width; ++k) {
    Variable& v = ds->variables[k];
    if (numeric[k]) {
      ds->numbers[k].reserve(raw[k].size());
      for (const std::string& t : raw[k]) {
        double value = 0;
        ParseNumber(t, &value);
        ds->numbers[k].push_back(value);
      }
    } else {
      v.type = HostCharacter;
      size_t longest = 1;
      for (const std::string& t : raw[k]) longest = std::max(longest, t.size());
      if (longest > 32767) {
        *error = path + ": the values of " + v.name + " are longer than 32767 characters.";
        return nullptr;
      }
      v.length = static_cast<int32_t>(longest);
      ds->texts[k].reserve(raw[k].size());
      for (std::string& t : raw[k]) {
        t.resize(longest, ' ');
        ds->texts[k].push_back(std::move(t));
      }
    }
    std::vector<std::string>().swap(raw[k]);
  }
  return ds;
}

void Libraries::define(const std::string& name, const std::string& folder) {
  folders_[Upper(name)] = std::filesystem::path(folder).lexically_normal().string();
}

bool Libraries::has(const std::string& name) const { return folders_.count(Upper(name)) != 0; }

bool Libraries::pathFor(const std::string& name, std::string* path, std::string* library, std::string* member,
                        std::string* error) const {
  const size_t dot = name.find('.');
  *library = dot == std::string::npos ? "WORK" : Upper(name.substr(0, dot));
  *member = Upper(dot == std::string::npos ? name : name.substr(dot + 1));
  if (!IsValidName(*library) || !IsValidName(*member)) {
    *error = "'" + name + "' is not a valid data-set name.";
    return false;
  }
  auto it = folders_.find(*library);
  if (it == folders_.end()) {
    *error = "The library " + *library + " of data set " + name + " is not defined.";
    return false;
  }
  std::string file = *member;
  std::transform(file.begin(), file.end(), file.begin(), [](unsigned char c) { return std::tolower(c); });
  // A valid member name holds no separator, so the file stays in its folder.
  *path = (std::filesystem::path(it->second) / (file + ".csv")).string();
  return true;
}

std::shared_ptr<DataSet> Libraries::open(const std::string& name, std::string* error) {
  std::string path, library, member;
  if (!pathFor(name, &path, &library, &member, error)) return nullptr;
  const std::string key = library + "." + member;
  auto found = open_.find(key);
  if (found != open_.end()) return found->second;
  if (!std::filesystem::exists(path)) {
    *error = "The data set " + key + " does not exist (no file " + path + ").";
    return nullptr;
  }
  auto ds = ReadCsvDataSet(path, error);
  if (ds == nullptr) return nullptr;
  ds->library = library;
  ds->member = member;
  open_[key] = ds;
  return ds;
}

void Libraries::forget(const std::string& name) {
  std::string path, library, member, error;
  if (pathFor(name, &path, &library, &member, &error)) open_.erase(library + "." + member);
}

GroupReader* AsGroupReader(void* object) {
  auto* r = static_cast<GroupReader*>(object);
  return r != nullptr && r->magic == GroupReaderMagic ? r : nullptr;
}

}  // namespace qax
