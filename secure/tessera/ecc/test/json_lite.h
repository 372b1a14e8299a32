// Just enough JSON for the published test-vector files: objects, arrays,
// strings (without unicode escapes beyond \uXXXX kept as text), numbers,
// true, false and null.
#pragma once

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

// Reads a whole file into memory and turns it into a tree of values by recursive descent. One
// index, passed by reference, moves through the text; parse picks a branch from the first
// character, and nested calls leave the index just past what they read. kind tells which field
// holds the value.
struct json {
  enum kind_t { null_v, bool_v, num_v, str_v, arr_v, obj_v } kind = null_v;
  bool b = false;
  double num = 0;
  std::string str;
  std::vector<json> arr;
  std::map<std::string, json> obj;

  // A missing key gives a shared null value instead of an error, so chained lookups do not fail,
  // but a misspelt key reads as 0 or as empty.
  const json &operator[](const std::string &k) const {
    static const json none;
    auto it = obj.find(k);
    return it == obj.end() ? none : it->second;
  }
  bool has(const std::string &k) const { return obj.count(k) != 0; }

  static json parse_file(const std::string &path) {
    std::ifstream f(path);
    if (!f) throw std::runtime_error("cannot open " + path);
    std::stringstream ss;
    ss << f.rdbuf();
    std::string text = ss.str();
    // Only the first value is read; text after it is not looked at.
    size_t i = 0;
    return parse(text, i);
  }

  static void ws(const std::string &s, size_t &i) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\n' || s[i] == '\r' || s[i] == '\t')) i++;
  }

  static json parse(const std::string &s, size_t &i) {
    ws(s, i);
    json v;
    if (i >= s.size()) throw std::runtime_error("end of input");
    char c = s[i];
    if (c == '{') {
      v.kind = obj_v;
      i++;
      ws(s, i);
      if (s[i] == '}') {
        i++;
        return v;
      }
      for (;;) {
        ws(s, i);
        json k = parse(s, i);
        ws(s, i);
        if (s[i++] != ':') throw std::runtime_error("expected :");
        // A repeated key overwrites the earlier value.
        v.obj[k.str] = parse(s, i);
        ws(s, i);
        if (s[i] == ',') {
          i++;
          continue;
        }
        if (s[i++] != '}') throw std::runtime_error("expected }");
        return v;
      }
    }
    if (c == '[') {
      v.kind = arr_v;
      i++;
      ws(s, i);
      if (s[i] == ']') {
        i++;
        return v;
      }
      for (;;) {
        v.arr.push_back(parse(s, i));
        ws(s, i);
        if (s[i] == ',') {
          i++;
          continue;
        }
        if (s[i++] != ']') throw std::runtime_error("expected ]");
        return v;
      }
    }
    if (c == '"') {
      v.kind = str_v;
      i++;
      while (s[i] != '"') {
        if (s[i] == '\\') {
          i++;
          char e = s[i];
          if (e == 'n') v.str += '\n';
          else if (e == 't') v.str += '\t';
          else if (e == 'u') {
            // i stands on the u: four digits are copied, the jump of 4 lands on the last one, and
            // the shared i++ below passes it.
            v.str += "\\u" + s.substr(i + 1, 4);
            i += 4;
          } else v.str += e;
          i++;
        } else {
          v.str += s[i++];
        }
      }
      i++;
      return v;
    }
    if (s.compare(i, 4, "true") == 0) {
      v.kind = bool_v;
      v.b = true;
      i += 4;
      return v;
    }
    if (s.compare(i, 5, "false") == 0) {
      v.kind = bool_v;
      i += 5;
      return v;
    }
    if (s.compare(i, 4, "null") == 0) {
      // kind is already null_v, so only the index moves.
      i += 4;
      return v;
    }
    // Whatever is left is taken as a number; if no number characters were gathered, stod throws.
    v.kind = num_v;
    size_t start = i;
    while (i < s.size() && (isdigit(static_cast<unsigned char>(s[i])) || s[i] == '-' || s[i] == '+' || s[i] == '.' ||
                            s[i] == 'e' || s[i] == 'E'))
      i++;
    v.num = std::stod(s.substr(start, i - start));
    return v;
  }
};
