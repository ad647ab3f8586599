/*
 * Turns callable and class descriptions into the text of a Python type stub. doc_body cuts the
 * signature block off a doc, docstring quotes and indents what is left, and function_stub and
 * class_stub place it under the def or class line. class_stub reuses function_stub for its methods
 * at an indent of 4. All of it is plain string building with no shared state.
 */
#include "python/stubs.hpp"

#include <initializer_list>
#include <string_view>

namespace talu7::py {

namespace {

std::string pad(int indent) {
    return std::string(static_cast<size_t>(indent), ' ');
}

// A docstring block at `indent`, or "" when there is no text.
std::string docstring(std::string_view text, int indent) {
    if (text.empty()) return {};
    std::string escaped;
    // Backslashes and quotes are escaped so that no text can end the triple-quoted string early:
    // say "hi" becomes say \"hi\".
    for (char c : text) {
        if (c == '\\')
            escaped += "\\\\";
        else if (c == '"')
            escaped += "\\\"";
        else
            escaped += c;
    }
    std::string out = pad(indent) + "\"\"\"";
    size_t start = 0;
    bool first = true;
    // The test is <= so that a final newline still yields its last, empty line: for "a\n" the
    // passes start at 0 and 2, and the next start, 3, ends the loop. Empty lines get no indent,
    // which avoids trailing spaces.
    while (start <= escaped.size()) {
        size_t end = escaped.find('\n', start);
        if (end == std::string::npos) end = escaped.size();
        const std::string line = escaped.substr(start, end - start);
        if (!first) {
            out += '\n';
            if (!line.empty()) out += pad(indent);
        }
        out += line;
        first = false;
        start = end + 1;
    }
    if (escaped.find('\n') != std::string::npos) {
        out += '\n';
        out += pad(indent);
    }
    out += "\"\"\"\n";
    return out;
}

}  // namespace

std::string doc_body(const char* doc) {
    if (doc == nullptr) return {};
    std::string_view text(doc);
    // The marker is 6 characters long. In "f(a)\n--\n\nText" it is found at 3, so 9 characters go
    // and "Text" remains. Without a '(' before the marker the text is kept whole.
    const size_t marker = text.find(")\n--\n\n");
    if (marker != std::string_view::npos && text.find('(') < marker) {
        text.remove_prefix(marker + 6);
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    return std::string(text);
}

std::string function_stub(const CallableDef& callable, int indent) {
    std::string out;
    if (callable.kind == CallableKind::StaticMethod) {
        out += pad(indent);
        out += "@staticmethod\n";
    }
    out += pad(indent);
    out += "def ";
    out += callable.def.ml_name;
    out += callable.stub_signature(callable.kind, callable.def.ml_doc);
    out += ':';
    const std::string body = docstring(doc_body(callable.def.ml_doc), indent + 4);
    if (body.empty()) {
        out += " ...\n";
    } else {
        out += '\n';
        out += body;
    }
    return out;
}

std::string class_stub(const ClassStub& stub) {
    // The members are collected before the class line is written, so that a class with none can be
    // given "..." as its body.
    std::string members = docstring(doc_body(stub.doc), 4);
    auto line = [&](std::initializer_list<std::string_view> parts) {
        members += "    ";
        for (std::string_view part : parts) members += part;
        members += '\n';
    };
    for (const std::string& attribute : stub.attributes) line({attribute});
    if (stub.constructor) {
        // The constructor's stub names the class as its result.
        std::string sig = stub.constructor->stub_signature(CallableKind::Constructor, stub.doc);
        // Keeps the text up to and including the last ") -> ", which is 5 characters, and drops
        // the result type after it. The signature must contain that sequence.
        sig.resize(sig.rfind(") -> ") + 5);
        line({"def __new__", sig, stub.name, ": ..."});
    }
    for (const PropertyStub& p : stub.properties) {
        const std::string type = p.annotation();
        line({"@property"});
        // A null doc is replaced first, since a string_view cannot be made from a null pointer.
        const std::string body = docstring(p.doc == nullptr ? "" : p.doc, 8);
        if (body.empty()) {
            line({"def ", p.name, "(self) -> ", type, ": ..."});
        } else {
            line({"def ", p.name, "(self) -> ", type, ":"});
            members += body;
        }
        // Python needs the setter after the getter of the same name, as the decorator refers to
        // it.
        if (p.writable) {
            line({"@", p.name, ".setter"});
            line({"def ", p.name, "(self, value: ", type, ") -> None: ..."});
        }
    }
    for (const CallableDef& m : stub.methods) members += function_stub(m, 4);
    for (const std::string& extra : stub.extra) line({extra});
    if (members.empty()) line({"..."});
    std::string out = stub.final ? "@typing.final\nclass " : "class ";
    out += stub.name;
    out += ":\n";
    out += members;
    return out;
}

}  // namespace talu7::py
