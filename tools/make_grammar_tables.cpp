// make_grammar_tables FOLDER: compiles the module's statement grammar and
// writes its tables file into FOLDER/grammar/, removing the tables of any
// other grammar there. Run by the build after the module's grammar changes.
//
// make_grammar_tables --keywords: prints the words of the grammar's keyword
// table, one a line, as a user writes them (without the quiet-word "$"),
// and not the token classes or the punctuation. The manual's test checks
// that each is documented.
//
// make_grammar_tables --statements: prints the name of each statement of
// the grammar, one a line (the procedure statement as PROC NAME); the test of
// `talvorn --help` checks that the help names them all.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "frame/grammar.h"
#include "host/module_access.h"
#include "qax/host.h"
#include "qax/parser/grammar_tables.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: make_grammar_tables FOLDER | --keywords | --statements\n";
    return 2;
  }
  qax::Host host;
  host.setEcho(false);
  HostRoot = host.root();
  HostKernel = HostRoot->kernel;
  const GrammarDescriptor* descriptor = BuildGrammarDescriptor();
  if (std::strcmp(argv[1], "--keywords") == 0) {
    for (int s = descriptor->tokenClassCount; s < descriptor->keywordCount; ++s) {
      std::string word = descriptor->keywords[s];
      const auto first = static_cast<unsigned char>(word[0]);
      if (!std::isalpha(first) && first != '_') continue;
      if (word.back() == '$') word.pop_back();
      std::cout << word << "\n";
    }
    return std::cout.flush() ? 0 : 1;
  }
  std::vector<std::string> problems;
  auto grammar = qax::parser::CompileGrammar(*descriptor, &problems);
  if (grammar == nullptr) {
    for (const std::string& p : problems) std::cerr << "make_grammar_tables: " << p << "\n";
    return 1;
  }
  if (std::strcmp(argv[1], "--statements") == 0) {
    for (const qax::parser::Rule& rule : grammar->rules) {
      if (rule.type == qax::parser::RuleType::Procedure) std::cout << "PROC " << rule.name << "\n";
      if (rule.type == qax::parser::RuleType::Statement) std::cout << rule.name << "\n";
    }
    return std::cout.flush() ? 0 : 1;
  }
  const std::string key = qax::parser::GrammarKey(*descriptor);
  const std::filesystem::path path = qax::parser::GrammarTablesPath(argv[1], key);
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  for (const auto& entry : std::filesystem::directory_iterator(path.parent_path(), ec)) {
    if (entry.path().extension() == ".tables" && entry.path() != path) std::filesystem::remove(entry.path(), ec);
  }
  const std::filesystem::path temp = path.string() + ".part";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << qax::parser::SerializeGrammar(*grammar, key);
    if (!out.flush()) {
      std::cerr << "make_grammar_tables: cannot write " << temp << "\n";
      return 1;
    }
  }
  std::filesystem::rename(temp, path, ec);
  if (ec) {
    std::cerr << "make_grammar_tables: cannot write " << path << ": " << ec.message() << "\n";
    return 1;
  }
  return 0;
}
