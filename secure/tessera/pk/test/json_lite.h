// Just enough JSON for the published test vector files: objects, arrays,
// strings (with the escapes those files use), numbers, booleans and null.
#pragma once
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// One type stands for every JSON value, and kind says which fields count: s for strings and
// numbers, b for booleans, arr for arrays, keys with values for objects.
struct json {
  enum kind_t { null_v, bool_v, num_v, str_v, arr_v, obj_v } kind = null_v;
  std::string s;  // string value, or the text of a number
  bool b = false;
  std::vector<json> arr;
  // An object's members as two lists side by side: a pair would need the
  // type whole where it is still being declared.
  std::vector<std::string> keys;
  // values[n] belongs to keys[n], so the two lists must grow together.
  std::vector<json> values;

  // With duplicate keys the first one wins. A missing key gives a shared null value instead of an
  // error, so lookups can be chained; the reference is good only as long as the object it came
  // from.
  const json &operator[](const std::string &key) const {
    for (size_t n = 0; n < keys.size(); n++)
      if (keys[n] == key) return values[n];
    static const json none;
    return none;
  }
  // Tells an absent key from one that is present with the value null, which the lookup operator
  // cannot.
  bool has(const std::string &key) const {
    for (const std::string &k : keys)
      if (k == key) return true;
    return false;
  }
  // Converts on demand and stops at the first non-digit, so "1.5" gives 1; std::stol throws when
  // there is no number to read.
  long num() const { return std::stol(s); }

  // Reads one value from the start of the text; whatever follows it is not looked at.
  static json parse(const std::string &text) {
    size_t i = 0;
    json v = value(text, i);
    return v;
  }
  static json load(const std::string &path) {
    std::ifstream f(path);
    if (!f) throw std::runtime_error("cannot open " + path);
    std::stringstream ss;
    ss << f.rdbuf();
    return parse(ss.str());
  }

private:
  static void ws(const std::string &t, size_t &i) {
    while (i < t.size() && (t[i] == ' ' || t[i] == '\n' || t[i] == '\r' || t[i] == '\t')) ++i;
  }
  // Expects the cursor on the opening quote and leaves it just past the closing one.
  static std::string str(const std::string &t, size_t &i) {
    std::string out;
    ++i;  // opening quote
    while (i < t.size() && t[i] != '"') {
      char c = t[i++];
      if (c != '\\') {
        out += c;
        continue;
      }
      char e = t[i++];
      switch (e) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'u': {
        unsigned cp = std::stoul(t.substr(i, 4), nullptr, 16);
        i += 4;
        if (cp < 0x80) {
          out += (char)cp;
        } else if (cp < 0x800) {
          // Code points are written as UTF-8. For 00E9 the lead byte is 0xC0 | 3 = 0xC3 and the
          // second 0x80 | 0x29 = 0xA9.
          out += (char)(0xC0 | (cp >> 6));
          out += (char)(0x80 | (cp & 0x3F));
        } else {
          out += (char)(0xE0 | (cp >> 12));
          out += (char)(0x80 | ((cp >> 6) & 0x3F));
          out += (char)(0x80 | (cp & 0x3F));
        }
        break;
      }
      // Quote, backslash and slash stand for themselves after a backslash.
      default: out += e;
      }
    }
    ++i;  // closing quote
    return out;
  }
  // Recursive descent: the first character picks the kind, and the shared cursor i ends just
  // behind the value, where the caller goes on.
  static json value(const std::string &t, size_t &i) {
    ws(t, i);
    json v;
    if (i >= t.size()) throw std::runtime_error("json: unexpected end");
    char c = t[i];
    if (c == '{') {
      v.kind = obj_v;
      ++i;
      ws(t, i);
      if (t[i] == '}') {
        ++i;
        return v;
      }
      for (;;) {
        ws(t, i);
        std::string k = str(t, i);
        ws(t, i);
        ++i;  // colon
        v.keys.push_back(k);
        v.values.push_back(value(t, i));
        ws(t, i);
        // Steps over the separator in either case; a closing brace ends the object and a comma
        // leads to the next member.
        if (t[i++] == '}') break;
      }
    } else if (c == '[') {
      v.kind = arr_v;
      ++i;
      ws(t, i);
      if (t[i] == ']') {
        ++i;
        return v;
      }
      for (;;) {
        v.arr.push_back(value(t, i));
        ws(t, i);
        if (t[i++] == ']') break;
      }
    } else if (c == '"') {
      v.kind = str_v;
      v.s = str(t, i);
    } else if (t.compare(i, 4, "true") == 0) {
      v.kind = bool_v;
      v.b = true;
      i += 4;
    } else if (t.compare(i, 5, "false") == 0) {
      v.kind = bool_v;
      i += 5;
    } else if (t.compare(i, 4, "null") == 0) {
      // A new value is already null, so only the cursor moves.
      i += 4;
    } else {
      v.kind = num_v;
      size_t j = i;
      while (j < t.size() && (isdigit((unsigned char)t[j]) || t[j] == '-' || t[j] == '+' || t[j] == '.' ||
                              t[j] == 'e' || t[j] == 'E'))
        ++j;
      v.s = t.substr(i, j - i);
      i = j;
    }
    return v;
  }
};
