// Writes the bash, zsh and PowerShell completion scripts of zelk,
// generated from the program's own tables and help texts
// (tools/cli_model.h).
//
//   gen_completion [--bash FILE] [--zsh FILE] [--powershell FILE]
//
// Both scripts share one reading of the command line: JSON-output words are
// skipped wherever they stand; the first other word is a foundation command
// or a group word (aliases included); after a group word the framework flags
// (--auth, --profile, ...) and their values are skipped; a flat group takes a
// verb, the identity group a resource and then a verb; after the verb come
// the operation's flags. The data (words, flags and what their values are)
// is written as case statements; the logic around it is fixed text below.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tools/cli_model.h"

namespace zelk::tools {
namespace {

struct Entry {
  std::string word;
  std::string desc;
};

// Everything the scripts need, keyed the way the scripts look it up:
//   "top"                       the first word
//   "f:auth", "f:auth login"    foundation commands
//   "g:twins", "g:identity"     a group (its verbs, or its resources)
//   "r:identity role"           a resource of a two-level group (its verbs)
//   "o:twins get", "o:identity role get"   an operation (its flags)
struct Data {
  std::map<std::string, std::vector<Entry>> words;
  std::map<std::string, std::vector<Entry>> flags;
  std::map<std::string, std::string> positional;  // foundation key → value kind
  std::vector<std::pair<std::string, std::string>> groupOf;  // word → group name
  std::vector<std::string> twoLevel;
  std::vector<std::string> foundationWords;
  // What follows a flag: "free", "files", "profiles", "credentials" or
  // "choices WORD...". Foundation flags, operation flags and global flags
  // (framework and JSON-output) are separate name spaces.
  std::map<std::string, std::string> foundationValue, operationValue, globalValue;
  std::vector<Entry> globalFlags;  // framework flags, then JSON-output words
  std::vector<Entry> profiles;
  std::string version;
};

std::string kindText(const Flag& f) {
  switch (f.kind) {
    case ValueKind::kSwitch:
      return "switch";
    case ValueKind::kFree:
      return "free";
    case ValueKind::kProfiles:
      return "profiles";
    case ValueKind::kCredentials:
      return "credentials";
    case ValueKind::kFiles:
      return "files";
    case ValueKind::kChoices: {
      std::string s = "choices";
      for (const auto& c : f.choices) s += " " + c;
      return s;
    }
  }
  return "free";
}

void setKind(std::map<std::string, std::string>& space, const std::string& flag, const std::string& kind,
             const std::string& where) {
  auto [it, added] = space.emplace(flag, kind);
  if (!added && it->second != kind) {
    throw ModelError(where + ": " + flag + " takes " + kind + " here but " + it->second + " elsewhere");
  }
}

std::string flagDesc(const Flag& f) {
  if (!f.help.empty()) return f.help;
  return f.placeholder;
}

void addFoundation(Data& d, const Command& c, const std::string& key) {
  std::vector<Entry>& children = d.words[key];
  for (const Command& child : c.children) {
    std::string desc = child.help.empty() && !child.usage.empty() ? child.usage.front() : child.help;
    children.push_back({child.word, desc});
    addFoundation(d, child, key + " " + child.word);
  }
  if (children.empty()) d.words.erase(key);
  for (const Flag& f : c.flags) {
    d.flags[key].push_back({"--" + f.name, f.placeholder});
    if (f.kind != ValueKind::kSwitch) setKind(d.foundationValue, "--" + f.name, kindText(f), key);
  }
  if (c.positional != ValueKind::kSwitch) {
    Flag p{"", c.positionalName, c.positional, {}, ""};
    d.positional[key] = kindText(p);
  }
}

void addOperations(Data& d, const std::string& wordsKey, const std::string& opPrefix, const std::vector<Operation>& ops) {
  for (const Operation& op : ops) {
    d.words[wordsKey].push_back({op.verb, op.help});
    std::vector<Entry>& flags = d.flags[opPrefix + " " + op.verb];
    for (const Flag& f : op.flags) {
      flags.push_back({"--" + f.name, flagDesc(f)});
      setKind(d.operationValue, "--" + f.name, kindText(f), opPrefix + " " + op.verb);
    }
  }
}

Data collect(const Model& m) {
  Data d;
  d.version = m.version;
  std::vector<Entry>& top = d.words["top"];
  for (const Command& c : m.foundation) {
    top.push_back({c.word, c.help.empty() && !c.children.empty() ? c.children.front().help : c.help});
    d.foundationWords.push_back(c.word);
    addFoundation(d, c, "f:" + c.word);
  }
  for (const Group& g : m.groups) {
    top.push_back({g.name, g.help});
    d.groupOf.emplace_back(g.name, g.name);
    for (const auto& a : g.aliases) {
      top.push_back({a, "alias of " + g.name});
      d.groupOf.emplace_back(a, g.name);
    }
    if (g.twoLevel()) {
      d.twoLevel.push_back(g.name);
      for (const Resource& r : g.resources) {
        d.words["g:" + g.name].push_back({r.word, std::to_string(r.ops.size()) + " operations"});
        addOperations(d, "r:" + g.name + " " + r.word, "o:" + g.name + " " + r.word, r.ops);
      }
    } else {
      addOperations(d, "g:" + g.name, "o:" + g.name, g.ops);
    }
  }
  for (const Flag& f : m.globalFlags) {
    d.globalFlags.push_back({"--" + f.name, f.help});
    setKind(d.globalValue, "--" + f.name, kindText(f), "global flags");
  }
  for (const Flag& f : m.outputFlags) {
    d.globalFlags.push_back({"--" + f.name, f.help});
    setKind(d.globalValue, "--" + f.name, kindText(f), "JSON-output words");
  }
  for (const auto& p : m.profiles) d.profiles.push_back({p.Name, p.Description});
  return d;
}

// A word in single quotes, safe in bash and zsh.
std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string joinWords(const std::vector<Entry>& entries) {
  std::string s;
  for (const auto& e : entries) s += (s.empty() ? "" : " ") + e.word;
  return s;
}

// "word:description" for zsh's _describe; colons in the word escaped.
std::string described(const Entry& e) {
  std::string w;
  for (char c : e.word) {
    if (c == ':') w += '\\';
    w += c;
  }
  return e.desc.empty() ? w : w + ":" + e.desc;
}

std::string header(const Data& d, const std::string& comment) {
  return comment + " Completion of zelk " + d.version + " commands, groups, verbs and flags.\n" + comment +
         " Generated at build time by tools/gen_completion from the program's own\n" + comment +
         " tables and help texts; do not edit.\n";
}

// A case function that sets the variable var to a text for each key.
void caseText(std::string& out, const std::string& fn, const std::string& var,
              const std::map<std::string, std::string>& values) {
  out += fn + "() {\n  case $1 in\n";
  for (const auto& [k, v] : values) out += "    " + quote(k) + ") " + var + "=" + quote(v) + " ;;\n";
  out += "    *) return 1 ;;\n  esac\n}\n";
}

// --------------------------------------------------------------------------
// bash

const char* const kBashLogic = R"BASH(
# The words of the command line with "--flag" "=" "value" (split by bash at
# the "=" of COMP_WORDBREAKS) joined again; the current word's index in cword.
__zelk_join_words() {
  local i n=0 w
  words=()
  cword=0
  for ((i = 0; i < ${#COMP_WORDS[@]}; i++)); do
    w=${COMP_WORDS[i]}
    if [[ $w == = && $n -gt 0 && ${words[n - 1]} == -* && ${words[n - 1]} != *=* ]]; then
      words[n - 1]+="="
      ((i == COMP_CWORD)) && cword=$((n - 1))
      if ((i < COMP_CWORD)); then
        ((i++))
        words[n - 1]+=${COMP_WORDS[i]}
        ((i == COMP_CWORD)) && cword=$((n - 1))
      fi
      continue
    fi
    words[n]=$w
    ((i == COMP_CWORD)) && cword=$n
    ((n++))
  done
}

__zelk_has() {
  local w
  for w in $1; do [[ $w == "$2" ]] && return 0; done
  return 1
}

# What the value after a flag is, in _zelk_r; fails when the flag takes none.
__zelk_value_kind() {
  case $1 in
    f) __zelk_foundation_value "$2" ;;
    g | r) __zelk_global_value "$2" ;;
    o) __zelk_global_value "$2" || __zelk_operation_value "$2" ;;
    *) [[ $2 == --output ]] && __zelk_global_value "$2" ;;
  esac
  [[ $? -eq 0 && $_zelk_r != switch ]]
}

__zelk_complete_value() {
  local kind=$1 prefix=$2 cur=$3 cmd=$4 n rest
  local -a list=()
  case $kind in
    profiles) list=($__zelk_profiles) ;;
    credentials)
      while read -r n rest; do
        [[ -n $n ]] && list+=("$n")
      done < <(command "$cmd" auth status 2>/dev/null)
      ;;
    files)
      compopt -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      return
      ;;
    choices\ *) list=(${kind#choices }) ;;
    *) return ;;
  esac
  mapfile -t COMPREPLY < <(compgen -P "$prefix" -W "${list[*]}" -- "$cur")
}

_zelk() {
  local -a words=()
  local cword _zelk_r state=top key=top group= seen=' ' i w name cur prefix= flag= list= used=
  __zelk_join_words
  cur=${words[cword]}
  COMPREPLY=()

  for ((i = 1; i < cword; i++)); do
    w=${words[i]}
    case $w in
      --json | --output=*) continue ;;
      --output)
        ((i + 1 < cword)) && ((i++))
        continue
        ;;
    esac
    case $state in
      top)
        [[ $w == -* ]] && continue
        if __zelk_has "$__zelk_foundation" "$w"; then
          state=f key="f:$w"
        elif __zelk_group "$w"; then
          group=$_zelk_r state=g key="g:$_zelk_r"
        else
          state=none
        fi
        ;;
      f)
        if [[ $w == --* ]]; then
          [[ $w != *=* && $((i + 1)) -lt $cword && ${words[i + 1]} != --* ]] && ((i++))
          seen+="${w%%=*} "
        elif __zelk_words "$key" && __zelk_has "$_zelk_r" "$w"; then
          key+=" $w"
        else
          used=1
        fi
        ;;
      g | r | o)
        if [[ $w == --* ]] && __zelk_has "$__zelk_framework" "${w%%=*}"; then
          [[ $w != *=* && $((i + 1)) -lt $cword && ${words[i + 1]} != --* ]] && ((i++))
          seen+="${w%%=*} "
          continue
        fi
        case $state in
          g | r)
            if [[ $w == -* ]]; then
              state=none
            elif [[ $state == g ]] && __zelk_has "$__zelk_two_level" "$group"; then
              state=r key="r:$group $w"
            else
              state=o key="o:${key#?:} $w"
            fi
            ;;
          o)
            if [[ $w == -?* ]]; then
              name=${w#-}
              name=--${name#-}
              [[ $name != *=* ]] && ((i + 1 < cword)) && ((i++))
              seen+="${name%%=*} "
            else
              state=none
            fi
            ;;
        esac
        ;;
    esac
  done

  # A flag's value: --flag=VALUE, or the word after a flag that takes one.
  if [[ $cur == -*=* ]]; then
    flag=${cur%%=*} cur=${cur#*=}
    [[ $COMP_WORDBREAKS != *=* ]] && prefix="$flag="
  elif ((cword > 1)) && [[ ${words[cword - 1]} == -* && ${words[cword - 1]} != *=* ]]; then
    flag=${words[cword - 1]}
  fi
  if [[ -n $flag ]]; then
    if [[ $state == o && $flag != --* ]]; then
      flag=--${flag#-}
    fi
    if __zelk_value_kind "$state" "$flag"; then
      __zelk_complete_value "$_zelk_r" "$prefix" "$cur" "$1"
      return
    fi
  fi

  if [[ $cur == -* ]]; then
    case $state in
      top) list="--help --version" ;;
      f) __zelk_flags "$key" && list=$_zelk_r ;;
      g | r) list="$__zelk_framework --help" ;;
      o) __zelk_flags "$key" && list=$_zelk_r
         list+=" $__zelk_framework" ;;
    esac
    [[ $state != none ]] && list+=" $__zelk_output"
    local -a offered=()
    for w in $list; do
      [[ $seen == *" $w "* ]] || offered+=("$w")
    done
    mapfile -t COMPREPLY < <(compgen -W "${offered[*]}" -- "$cur")
    return
  fi
  case $state in
    top | g | r) __zelk_words "$key" && list=$_zelk_r ;;
    f)
      if __zelk_words "$key"; then
        list=$_zelk_r
      elif [[ -z $used ]] && __zelk_positional "$key"; then
        __zelk_complete_value "$_zelk_r" "" "$cur" "$1"
        return
      fi
      ;;
  esac
  [[ -n $list ]] && mapfile -t COMPREPLY < <(compgen -W "$list" -- "$cur")
}

complete -F _zelk zelk
)BASH";

std::string bashScript(const Data& d) {
  std::string out = "# bash completion for zelk                                  -*- shell-script -*-\n";
  out += header(d, "#");
  out += "\n__zelk_foundation=" + quote([&] {
    std::string s;
    for (const auto& w : d.foundationWords) s += (s.empty() ? "" : " ") + w;
    return s;
  }()) + "\n";
  std::string framework, output;
  for (const auto& e : d.globalFlags) {
    std::string& into = (e.word == "--json" || e.word == "--output") ? output : framework;
    into += (into.empty() ? "" : " ") + e.word;
  }
  out += "__zelk_framework=" + quote(framework) + "\n";
  out += "__zelk_output=" + quote(output) + "\n";
  out += "__zelk_two_level=" + quote(joinWords([&] {
    std::vector<Entry> v;
    for (const auto& g : d.twoLevel) v.push_back({g, ""});
    return v;
  }())) + "\n";
  out += "__zelk_profiles=" + quote(joinWords(d.profiles)) + "\n\n";

  out += "# The group a word names (its name or an alias), in _zelk_r.\n__zelk_group() {\n  case $1 in\n";
  for (const auto& [word, group] : d.groupOf) out += "    " + quote(word) + ") _zelk_r=" + quote(group) + " ;;\n";
  out += "    *) return 1 ;;\n  esac\n}\n\n";

  std::map<std::string, std::string> words, flags;
  for (const auto& [k, v] : d.words) words[k] = joinWords(v);
  for (const auto& [k, v] : d.flags) flags[k] = joinWords(v);
  out += "# The words that may follow in a context, in _zelk_r.\n";
  caseText(out, "__zelk_words", "_zelk_r", words);
  out += "\n# The flags of a foundation command or an operation, in _zelk_r.\n";
  caseText(out, "__zelk_flags", "_zelk_r", flags);
  out += "\n# The value a foundation command takes as a plain word, in _zelk_r.\n";
  caseText(out, "__zelk_positional", "_zelk_r", d.positional);
  out += "\n# What follows a flag of a foundation command, of an operation, or a global flag.\n";
  caseText(out, "__zelk_foundation_value", "_zelk_r", d.foundationValue);
  caseText(out, "__zelk_operation_value", "_zelk_r", d.operationValue);
  caseText(out, "__zelk_global_value", "_zelk_r", d.globalValue);
  out += kBashLogic;
  out += "\n# ex: filetype=sh\n";
  return out;
}

// --------------------------------------------------------------------------
// zsh

const char* const kZshLogic = R"ZSH(
__zelk_has() {
  local w
  for w in ${=1}; do [[ $w == "$2" ]] && return 0; done
  return 1
}

# What the value after a flag is, in _zelk_r; fails when the flag takes none.
__zelk_value_kind() {
  case $1 in
    (f) __zelk_foundation_value "$2" ;;
    (g|r) __zelk_global_value "$2" ;;
    (o) __zelk_global_value "$2" || __zelk_operation_value "$2" ;;
    (*) [[ $2 == --output ]] && __zelk_global_value "$2" ;;
  esac
  [[ $? -eq 0 && $_zelk_r != switch ]]
}

__zelk_complete_value() {
  local kind=$1 cmd=$2 line
  local -a _zelk_a list
  case $kind in
    (profiles)
      __zelk_profiles
      _describe -t profiles 'profile' _zelk_a
      ;;
    (credentials)
      for line in ${(f)"$(command $cmd auth status 2>/dev/null)"}; do
        parts=(${=line})
        (( $#parts )) && list+=("${parts[1]//:/\\:}:${parts[2,-1]}")
      done
      _describe -t credentials 'stored credential' list
      ;;
    (files) _files ;;
    (choices\ *)
      list=(${=kind#choices })
      compadd -a list
      ;;
    (*) _message 'value' ;;
  esac
}

_zelk() {
  emulate -L zsh
  setopt extended_glob
  local state=top key=top group= seen=' ' i w name cur flag _zelk_r used=
  local -a _zelk_a list offered
  cur=$words[CURRENT]

  for ((i = 2; i < CURRENT; i++)); do
    w=$words[i]
    case $w in
      (--json|--output=*) continue ;;
      (--output)
        ((i + 1 < CURRENT)) && ((i++))
        continue
        ;;
    esac
    case $state in
      (top)
        [[ $w == -* ]] && continue
        if __zelk_has "$__zelk_foundation" "$w"; then
          state=f key="f:$w"
        elif __zelk_group "$w"; then
          group=$_zelk_r state=g key="g:$_zelk_r"
        else
          state=none
        fi
        ;;
      (f)
        if [[ $w == --* ]]; then
          [[ $w != *=* && $((i + 1)) -lt $CURRENT && $words[i+1] != --* ]] && ((i++))
          seen+="${w%%=*} "
        elif __zelk_words "$key" && __zelk_has "${(j: :)${(@)_zelk_a%%:*}}" "$w"; then
          key+=" $w"
        else
          used=1
        fi
        ;;
      (g|r|o)
        if [[ $w == --* ]] && __zelk_has "$__zelk_framework" "${w%%=*}"; then
          [[ $w != *=* && $((i + 1)) -lt $CURRENT && $words[i+1] != --* ]] && ((i++))
          seen+="${w%%=*} "
          continue
        fi
        case $state in
          (g|r)
            if [[ $w == -* ]]; then
              state=none
            elif [[ $state == g ]] && __zelk_has "$__zelk_two_level" "$group"; then
              state=r key="r:$group $w"
            else
              state=o key="o:${key#?:} $w"
            fi
            ;;
          (o)
            if [[ $w == -?* ]]; then
              name=${w#-}
              name=--${name#-}
              [[ $name != *=* ]] && ((i + 1 < CURRENT)) && ((i++))
              seen+="${name%%=*} "
            else
              state=none
            fi
            ;;
        esac
        ;;
    esac
  done

  # A flag's value: --flag=VALUE, or the word after a flag that takes one.
  if [[ $cur == -*=* ]]; then
    flag=${cur%%=*}
    compset -P '*='
  elif ((CURRENT > 2)) && [[ $words[CURRENT-1] == -* && $words[CURRENT-1] != *=* ]]; then
    flag=$words[CURRENT-1]
  fi
  if [[ -n $flag ]]; then
    [[ $state == o && $flag != --* ]] && flag=--${flag#-}
    if __zelk_value_kind $state $flag; then
      __zelk_complete_value "$_zelk_r" "$words[1]"
      return
    fi
  fi

  if [[ $cur == -* ]]; then
    case $state in
      (top) list=(${(M)__zelk_global_entries:#--(json|output):*} '--help:Show the help.' '--version:Print CLI version.') ;;
      (f) __zelk_flags "$key" && list=("${_zelk_a[@]}") ;;
      (g|r) list=("${__zelk_global_entries[@]}" '--help:Show the help of the group.') ;;
      (o) __zelk_flags "$key" && list=("${_zelk_a[@]}")
          list+=("${__zelk_global_entries[@]}") ;;
    esac
    if [[ $state == f ]]; then
      list+=(${(M)__zelk_global_entries:#--(json|output):*})
    fi
    for w in "${list[@]}"; do
      [[ $seen == *" ${w%%:*} "* ]] || offered+=("$w")
    done
    _describe -t flags 'flag' offered
    return
  fi
  case $state in
    (top) __zelk_words top && _describe -t commands 'zelk command' _zelk_a ;;
    (g)
      if __zelk_has "$__zelk_two_level" "$group"; then name=resource; else name=verb; fi
      __zelk_words "$key" && _describe -t commands "$group $name" _zelk_a
      ;;
    (r) __zelk_words "$key" && _describe -t commands "${key#r:} verb" _zelk_a ;;
    (f)
      if __zelk_words "$key"; then
        _describe -t commands "${key#f:} subcommand" _zelk_a
      elif [[ -z $used ]] && __zelk_positional "$key"; then
        __zelk_complete_value "$_zelk_r" "$words[1]"
      fi
      ;;
  esac
}

_zelk "$@"
)ZSH";

// A case function that sets _zelk_a to an array of "word:description" items.
void caseArray(std::string& out, const std::string& fn, const std::map<std::string, std::vector<Entry>>& values) {
  out += fn + "() {\n  case $1 in\n";
  for (const auto& [k, entries] : values) {
    out += "    (" + quote(k) + ") _zelk_a=(";
    for (const auto& e : entries) out += "\n      " + quote(described(e));
    out += "\n    ) ;;\n";
  }
  out += "    (*) return 1 ;;\n  esac\n}\n";
}

void zshCaseText(std::string& out, const std::string& fn, const std::map<std::string, std::string>& values) {
  out += fn + "() {\n  case $1 in\n";
  for (const auto& [k, v] : values) out += "    (" + quote(k) + ") _zelk_r=" + quote(v) + " ;;\n";
  out += "    (*) return 1 ;;\n  esac\n}\n";
}

std::string zshScript(const Data& d) {
  std::string out = "#compdef zelk\n";
  out += header(d, "#");
  std::string framework;
  for (const auto& e : d.globalFlags) {
    if (e.word != "--json" && e.word != "--output") framework += (framework.empty() ? "" : " ") + e.word;
  }
  std::string foundation;
  for (const auto& w : d.foundationWords) foundation += (foundation.empty() ? "" : " ") + w;
  std::string twoLevel;
  for (const auto& g : d.twoLevel) twoLevel += (twoLevel.empty() ? "" : " ") + g;
  out += "\n__zelk_foundation=" + quote(foundation) + "\n";
  out += "__zelk_framework=" + quote(framework) + "\n";
  out += "__zelk_two_level=" + quote(twoLevel) + "\n";
  out += "__zelk_global_entries=(";
  for (const auto& e : d.globalFlags) out += "\n  " + quote(described(e));
  out += "\n)\n\n";

  out += "# The profiles, as name:description, in _zelk_a.\n__zelk_profiles() {\n  _zelk_a=(";
  for (const auto& e : d.profiles) out += "\n    " + quote(described(e));
  out += "\n  )\n}\n\n";

  out += "# The group a word names (its name or an alias), in _zelk_r.\n__zelk_group() {\n  case $1 in\n";
  for (const auto& [word, group] : d.groupOf) out += "    (" + quote(word) + ") _zelk_r=" + quote(group) + " ;;\n";
  out += "    (*) return 1 ;;\n  esac\n}\n\n";

  out += "# The words that may follow in a context, as word:description, in _zelk_a.\n";
  caseArray(out, "__zelk_words", d.words);
  out += "\n# The flags of a foundation command or an operation, in _zelk_a.\n";
  caseArray(out, "__zelk_flags", d.flags);
  out += "\n# The value a foundation command takes as a plain word, in _zelk_r.\n";
  zshCaseText(out, "__zelk_positional", d.positional);
  out += "\n# What follows a flag of a foundation command, of an operation, or a global flag.\n";
  zshCaseText(out, "__zelk_foundation_value", d.foundationValue);
  zshCaseText(out, "__zelk_operation_value", d.operationValue);
  zshCaseText(out, "__zelk_global_value", d.globalValue);
  out += kZshLogic;
  return out;
}

// --------------------------------------------------------------------------
// PowerShell

// A text in single quotes for PowerShell. Besides ', PowerShell takes the
// typographic single quotes U+2018 to U+201B as quote marks too; each is
// doubled to stand for itself.
std::string psQuote(const std::string& s) {
  std::string out = "'";
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\'') {
      out += "''";
      continue;
    }
    // U+2018..U+201B are E2 80 98..9B in UTF-8.
    if (i + 2 < s.size() && static_cast<unsigned char>(s[i]) == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        static_cast<unsigned char>(s[i + 2]) >= 0x98 && static_cast<unsigned char>(s[i + 2]) <= 0x9B) {
      out += s.substr(i, 3) + s.substr(i, 3);
      i += 2;
      continue;
    }
    out += s[i];
  }
  return out + "'";
}

std::string psList(const std::vector<std::string>& items) {
  std::string out = "@(";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + psQuote(items[i]);
  return out + ")";
}

// A function that returns, for each key, a flat list of word and
// description pairs; nothing for an unknown key. Keys match exactly and
// with regard to case, as zelk matches its words.
void psPairs(std::string& out, const std::string& fn, const std::map<std::string, std::vector<Entry>>& values) {
  out += "function " + fn + " {\n  param([string]$Key)\n  switch -CaseSensitive -Exact ($Key) {\n";
  for (const auto& [k, v] : values) {
    std::vector<std::string> flat;
    for (const auto& e : v) {
      flat.push_back(e.word);
      flat.push_back(e.desc.empty() ? e.word : e.desc);
    }
    out += "    " + psQuote(k) + " { " + psList(flat) + " }\n";
  }
  out += "  }\n}\n";
}

// A function that returns one text for each key; nothing for an unknown key.
void psText(std::string& out, const std::string& fn, const std::map<std::string, std::string>& values) {
  out += "function " + fn + " {\n  param([string]$Key)\n  switch -CaseSensitive -Exact ($Key) {\n";
  for (const auto& [k, v] : values) out += "    " + psQuote(k) + " { " + psQuote(v) + " }\n";
  out += "  }\n}\n";
}

const char* const kPowerShellLogic = R"PS(
# The value of one command-line element as the program receives it.
function __ZelkElementText {
  param($Element)
  if ($Element -is [System.Management.Automation.Language.StringConstantExpressionAst]) { return $Element.Value }
  return $Element.Extent.Text
}

function __ZelkResults {
  param([string[]]$Pairs, [string]$Current, [string]$Prefix = '', [string[]]$Skip = @(), [string]$Type = 'ParameterValue')
  for ($i = 0; $i + 1 -lt $Pairs.Count; $i += 2) {
    $word = $Pairs[$i]
    if ($Skip -ccontains $word) { continue }
    if (-not $word.StartsWith($Current, [System.StringComparison]::Ordinal)) { continue }
    $text = $Prefix + $word
    if ($text -match '[\s''"`$;,(){}@|&<>#]') { $text = "'" + $text.Replace("'", "''") + "'" }
    [System.Management.Automation.CompletionResult]::new($text, $word, $Type, $Pairs[$i + 1])
  }
}

function __ZelkValues {
  param([string]$Kind, [string]$Current, [string]$Prefix, [string]$Command)
  $pairs = @()
  switch -Regex -CaseSensitive ($Kind) {
    '^profiles$' { $pairs = $script:ZelkProfiles }
    '^credentials$' {
      foreach ($line in @(& $Command auth status 2>$null)) {
        $name = ($line -split '\s+')[0]
        if ($name) { $pairs += @($name, $name) }
      }
    }
    '^files$' {
      # PowerShell's own path completion.
      return
    }
    '^choices ' { foreach ($c in $Kind.Substring(8).Split(' ')) { $pairs += @($c, $c) } }
  }
  __ZelkResults -Pairs $pairs -Current $Current -Prefix $Prefix
}

function __ZelkValueKind {
  param([string]$State, [string]$Flag)
  switch -CaseSensitive ($State) {
    'f' { return (__ZelkFoundationValue $Flag) }
    { $_ -eq 'g' -or $_ -eq 'r' } { return (__ZelkGlobalValue $Flag) }
    'o' {
      $k = __ZelkGlobalValue $Flag
      if ($null -eq $k) { $k = __ZelkOperationValue $Flag }
      return $k
    }
    default { if ($Flag -ceq '--output') { return (__ZelkGlobalValue $Flag) } }
  }
}

Register-ArgumentCompleter -Native -CommandName 'zelk', 'zelk.exe' -ScriptBlock {
  param($wordToComplete, $commandAst, $cursorPosition)
  $command = __ZelkElementText $commandAst.CommandElements[0]
  # The words before the one being completed.
  $words = @()
  foreach ($e in ($commandAst.CommandElements | Select-Object -Skip 1)) {
    if ($e.Extent.EndOffset -lt $cursorPosition) { $words += , [string](__ZelkElementText $e) }
  }
  $cur = [string]$wordToComplete
  $state = 'top'; $key = 'top'; $group = ''; $seen = @(); $used = $false
  for ($i = 0; $i -lt $words.Count; $i++) {
    $w = $words[$i]
    if ($w -ceq '--json' -or $w.StartsWith('--output=', [System.StringComparison]::Ordinal)) { continue }
    if ($w -ceq '--output') { if ($i + 1 -lt $words.Count) { $i++ }; continue }
    switch -CaseSensitive ($state) {
      'top' {
        if ($w.StartsWith('-')) { break }
        $g = __ZelkGroup $w
        if ($script:ZelkFoundation -ccontains $w) { $state = 'f'; $key = "f:$w" }
        elseif ($null -ne $g) { $group = $g; $state = 'g'; $key = "g:$g" }
        else { $state = 'none' }
      }
      'f' {
        $pairs = @(__ZelkWords $key)
        $next = @(for ($j = 0; $j -lt $pairs.Count; $j += 2) { $pairs[$j] })
        if ($w.StartsWith('--')) {
          if (-not $w.Contains('=') -and $i + 1 -lt $words.Count -and -not $words[$i + 1].StartsWith('--')) { $i++ }
          $seen += $w.Split('=')[0]
        } elseif ($next -ccontains $w) { $key += " $w" }
        else { $used = $true }
      }
      default {
        if ($state -ceq 'none') { break }
        if ($w.StartsWith('--') -and $script:ZelkFramework -ccontains $w.Split('=')[0]) {
          if (-not $w.Contains('=') -and $i + 1 -lt $words.Count -and -not $words[$i + 1].StartsWith('--')) { $i++ }
          $seen += $w.Split('=')[0]
          break
        }
        if ($state -ceq 'g' -or $state -ceq 'r') {
          if ($w.StartsWith('-')) { $state = 'none' }
          elseif ($state -ceq 'g' -and $script:ZelkTwoLevel -ccontains $group) { $state = 'r'; $key = "r:$group $w" }
          else { $state = 'o'; $key = 'o:' + $key.Substring(2) + " $w" }
        } elseif ($state -ceq 'o') {
          if ($w.Length -gt 1 -and $w.StartsWith('-')) {
            $name = '--' + $w.TrimStart('-')
            if (-not $name.Contains('=') -and $i + 1 -lt $words.Count) { $i++ }
            $seen += $name.Split('=')[0]
          } else { $state = 'none' }
        }
      }
    }
  }

  # A flag's value: --flag=VALUE, or the word after a flag that takes one.
  $flag = ''; $prefix = ''
  if ($cur.StartsWith('-') -and $cur.Contains('=')) {
    $flag = $cur.Substring(0, $cur.IndexOf('=')); $prefix = "$flag="; $cur = $cur.Substring($cur.IndexOf('=') + 1)
  } elseif ($words.Count -gt 0 -and $words[-1].StartsWith('-') -and -not $words[-1].Contains('=')) {
    $flag = $words[-1]
  }
  if ($flag -ne '') {
    if ($state -ceq 'o' -and -not $flag.StartsWith('--')) { $flag = '--' + $flag.TrimStart('-') }
    $kind = __ZelkValueKind $state $flag
    if ($null -ne $kind -and $kind -cne 'switch') {
      __ZelkValues -Kind $kind -Current $cur -Prefix $prefix -Command $command
      return
    }
  }

  if ($cur.StartsWith('-')) {
    $pairs = @()
    switch -CaseSensitive ($state) {
      'top' { $pairs = @('--help', 'show help', '--version', 'show the version') }
      'f' { $pairs = @(__ZelkFlags $key) }
      { $_ -eq 'g' -or $_ -eq 'r' } { $pairs = $script:ZelkFrameworkPairs + @('--help', 'show help') }
      'o' { $pairs = @(__ZelkFlags $key) + $script:ZelkFrameworkPairs }
    }
    if ($state -cne 'none') { $pairs += $script:ZelkOutputPairs }
    __ZelkResults -Pairs $pairs -Current $cur -Skip $seen -Type 'ParameterName'
    return
  }
  $pairs = @()
  switch -CaseSensitive ($state) {
    { $_ -eq 'top' -or $_ -eq 'g' -or $_ -eq 'r' } { $pairs = @(__ZelkWords $key) }
    'f' {
      $pairs = @(__ZelkWords $key)
      if ($pairs.Count -eq 0 -and -not $used) {
        $kind = __ZelkPositional $key
        if ($null -ne $kind) { __ZelkValues -Kind $kind -Current $cur -Prefix '' -Command $command; return }
      }
    }
  }
  __ZelkResults -Pairs $pairs -Current $cur
}
)PS";

// Windows PowerShell 5.1 reads a script without a byte-order mark in the
// system's ANSI code page, which would garble the descriptions' non-ASCII
// letters ("—", "…"); with the UTF-8 mark every PowerShell reads UTF-8.
constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";

std::string powershellScript(const Data& d) {
  std::string out(kUtf8ByteOrderMark);
  out += header(d, "#");
  out += "# Load it in a PowerShell session (for example from $PROFILE):\n#   . C:\\path\\to\\zelk.ps1\n\n";
  std::vector<std::string> framework, frameworkPairs, outputPairs, twoLevel, profiles;
  for (const auto& e : d.globalFlags) {
    const bool output = e.word == "--json" || e.word == "--output";
    if (!output) framework.push_back(e.word);
    auto& pairs = output ? outputPairs : frameworkPairs;
    pairs.push_back(e.word);
    pairs.push_back(e.desc.empty() ? e.word : e.desc);
  }
  for (const auto& g : d.twoLevel) twoLevel.push_back(g);
  for (const auto& p : d.profiles) {
    profiles.push_back(p.word);
    profiles.push_back(p.desc.empty() ? p.word : p.desc);
  }
  out += "$script:ZelkFoundation = " + psList(d.foundationWords) + "\n";
  out += "$script:ZelkFramework = " + psList(framework) + "\n";
  out += "$script:ZelkFrameworkPairs = " + psList(frameworkPairs) + "\n";
  out += "$script:ZelkOutputPairs = " + psList(outputPairs) + "\n";
  out += "$script:ZelkTwoLevel = " + psList(twoLevel) + "\n";
  out += "$script:ZelkProfiles = " + psList(profiles) + "\n\n";

  std::map<std::string, std::string> groupOf(d.groupOf.begin(), d.groupOf.end());
  out += "# The group a word names (its name or an alias).\n";
  psText(out, "__ZelkGroup", groupOf);
  out += "\n# The words that may follow in a context, as word and description pairs.\n";
  psPairs(out, "__ZelkWords", d.words);
  out += "\n# The flags of a foundation command or an operation, as word and description pairs.\n";
  psPairs(out, "__ZelkFlags", d.flags);
  out += "\n# The value a foundation command takes as a plain word.\n";
  psText(out, "__ZelkPositional", d.positional);
  out += "\n# What follows a flag of a foundation command, of an operation, or a global flag.\n";
  psText(out, "__ZelkFoundationValue", d.foundationValue);
  psText(out, "__ZelkOperationValue", d.operationValue);
  psText(out, "__ZelkGlobalValue", d.globalValue);
  out += kPowerShellLogic;
  return out;
}

bool writeFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  f.close();
  return static_cast<bool>(f);
}

}  // namespace
}  // namespace zelk::tools

int main(int argc, char** argv) {
  using namespace zelk::tools;
  std::map<std::string, std::string> paths;  // --bash, --zsh, --powershell
  bool usage = argc < 3 || argc % 2 == 0;
  for (int i = 1; !usage && i + 1 < argc; i += 2) {
    std::string opt = argv[i];
    if (opt != "--bash" && opt != "--zsh" && opt != "--powershell") usage = true;
    paths[opt] = argv[i + 1];
  }
  if (usage) {
    std::cerr << "usage: gen_completion [--bash FILE] [--zsh FILE] [--powershell FILE]\n";
    return 2;
  }
  try {
    Data d = collect(BuildModel());
    for (const auto& [opt, path] : paths) {
      const std::string text = opt == "--bash" ? bashScript(d) : opt == "--zsh" ? zshScript(d) : powershellScript(d);
      if (!writeFile(path, text)) {
        std::cerr << "gen_completion: cannot write " << path << "\n";
        return 1;
      }
    }
  } catch (const ModelError& e) {
    std::cerr << "gen_completion: the program's help is not in the shape the generator reads: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
