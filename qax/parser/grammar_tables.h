// The compiled grammar as a file: the build compiles the module's grammar
// once (make_grammar_tables) and writes it into the module's folder; the
// host loads it instead of compiling at every start.
//
// The file is named by a hash of the grammar's key (its productions,
// keyword table and action table) and holds the whole key, so a module
// whose grammar differs from the tables finds no file, or a file whose key
// differs, and its grammar is compiled as before: a stale table never
// parses with the wrong grammar.
#pragma once

#include <memory>
#include <string>

#include "qax/parser/compiled_grammar.h"

namespace qax::parser {

// Everything of a descriptor that the compiled grammar depends on.
std::string GrammarKey(const GrammarDescriptor& descriptor);
// The tables file of a key in a folder: FOLDER/grammar/HASH.tables.
std::string GrammarTablesPath(const std::string& folder, const std::string& key);
// The file's bytes for a compiled grammar and its key.
std::string SerializeGrammar(const CompiledGrammar& grammar, const std::string& key);
// The grammar a file holds, when the file is whole and its key is `key`;
// else null. The actions are the descriptor's (the key holds them); the
// follow sets and the rules' first sets, which only the compiler uses, are
// left empty.
std::shared_ptr<const CompiledGrammar> LoadGrammar(const std::string& bytes, const std::string& key,
                                                   const GrammarDescriptor& descriptor);

}  // namespace qax::parser
