#!/usr/bin/env python3
"""Writes the manual page tarvik_conf.xml(5) from the configuration grammar.

Usage: conf-manpage.py GRAMMAR.xsd TEMPLATE.5.in OUTPUT.5

Every element reachable from <configuration> gets a section with each of its
attributes: notation, whether it is required, its default (the grammar's, or
what an absent attribute reads as), and the comment written above it in the
grammar. The template's @ELEMENTS@ and @NOTATIONS@ are replaced.
"""
import sys
import xml.etree.ElementTree as ET

XS = "{http://www.w3.org/2001/XMLSchema}"

# What an absent attribute of each notation reads as.
ABSENT = {"flag": "false", "decimal": "0", "longDecimal": "0", "text": "empty", "hexBytes": "no bytes"}


def roff(text):
    """Escapes text for roff: backslashes, and a leading dot or quote."""
    text = " ".join(text.split()).replace("\\", "\\e").replace("-", "\\-")
    if text.startswith((".", "'")):
        text = "\\&" + text
    return text


def load(path):
    parser = ET.XMLParser(target=ET.TreeBuilder(insert_comments=True))
    return ET.parse(path, parser).getroot()


def documentation(node):
    doc = node.find(XS + "annotation/" + XS + "documentation")
    return doc.text.strip() if doc is not None and doc.text else ""


def attributes_with_comments(complex_type):
    """(attribute, comment above it) in grammar order."""
    out, comment = [], ""
    for child in complex_type:
        if child.tag is ET.Comment:
            comment = child.text.strip()
        elif child.tag == XS + "attribute":
            out.append((child, comment))
            comment = ""
        else:
            comment = ""
    return out


def child_elements(complex_type):
    found = []
    for group in complex_type.iter():
        if group.tag == XS + "element" and group is not complex_type:
            found.append((group.get("name"), group.get("type")))
    return found


def main(grammar, template, output):
    root = load(grammar)
    types = {t.get("name"): t for t in root.findall(XS + "complexType")}
    notations = {t.get("name"): documentation(t) for t in root.findall(XS + "simpleType")}
    top = root.find(XS + "element[@name='configuration']")
    lines = []
    seen = set()

    def describe(name, complex_type, parent):
        key = (name, parent)
        if key in seen:
            return
        seen.add(key)
        lines.append(".SS <%s>" % name)
        lines.append("The root element." if parent is None else "Inside <%s>." % roff(parent))
        attributes = attributes_with_comments(complex_type)
        if not attributes:
            lines.append("No attributes.")
        for attribute, comment in attributes:
            notation = attribute.get("type", "text")
            notation = notation[3:] if notation.startswith("xs:") else notation
            facts = [notation]
            if attribute.get("use") == "required":
                facts.append("required")
            if attribute.get("default") is not None:
                facts.append("default %s" % attribute.get("default"))
            elif attribute.get("use") != "required" and notation in ABSENT:
                # Other notations (addresses, client lists, counts) say in
                # their comment what an absent attribute means.
                facts.append("absent: %s" % ABSENT[notation])
            lines.append(".TP")
            lines.append("\\fB%s\\fR (%s)" % (roff(attribute.get("name")), roff(", ".join(facts))))
            lines.append(roff(comment) if comment else "See the notation %s." % roff(notation))
        for child, child_type in child_elements(complex_type):
            if child_type in types:
                describe(child, types[child_type], name)

    describe("configuration", top.find(XS + "complexType"), None)
    notation_lines = []
    for name in ("flag", "decimal", "longDecimal", "text", "hexBytes"):
        notation_lines.append(".TP")
        notation_lines.append("\\fB%s\\fR" % name)
        notation_lines.append(roff(notations.get(name) or "Any text, taken as it is."))
    with open(template, encoding="utf-8") as f:
        page = f.read()
    page = page.replace("@ELEMENTS@", "\n".join(lines)).replace("@NOTATIONS@", "\n".join(notation_lines))
    with open(output, "w", encoding="utf-8") as f:
        f.write(page)


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    main(*sys.argv[1:])
