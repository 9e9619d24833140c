"""The ONVIF schemas, for validating answers: the documents in
ONVIF_DOCUMENTS (shared/onvif) and, for the schemas they import from the
network (WS-BaseNotification, WS-Topics, WS-Addressing, SOAP, XOP,
xmlmime), the hand-written stand-ins in stand-ins/, so nothing is fetched.

Run as a program, validates every answer file in the directories named
(the GoogleTest suite leaves them there) and says which are not valid."""

import glob
import os
import sys
import tempfile

from lxml import etree

DOCUMENTS = os.environ.get("ONVIF_DOCUMENTS", "")
STAND_INS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "stand-ins")
NS = {
    "tt": "http://www.onvif.org/ver10/schema",
    "wsnt": "http://docs.oasis-open.org/wsn/b-2",
    "env": "http://www.w3.org/2003/05/soap-envelope",
    "xs": "http://www.w3.org/2001/XMLSchema",
    "wsdl": "http://schemas.xmlsoap.org/wsdl/",
}


def local_document(url):
    """The file that stands for a document the WSDLs name, or None."""
    name = url.rstrip("/").rsplit("/", 1)[-1]
    if not name.endswith((".xsd", ".wsdl")):
        name += ".xsd"  # https://www.w3.org/2005/05/xmlmime and the like
    for folder in (STAND_INS, DOCUMENTS):
        path = os.path.join(folder, name)
        if os.path.exists(path):
            return path
    return None


class Resolver(etree.Resolver):
    def __init__(self, folder):
        super().__init__()
        self.folder = folder

    def resolve(self, url, public_id, context):
        name = url.rsplit("/", 1)[-1]
        path = os.path.join(self.folder, name)
        path = path if os.path.exists(path) else local_document(url)
        return self.resolve_filename(path, context) if path else None


# libxml2 takes an extension point of "any element of this namespace" after
# an optional element of the same namespace as ambiguous (which it is, by
# the letter of XML Schema); the validator's copies of the schemas say
# "any element of another namespace" there, which no answer of ours needs.
AMBIGUOUS = b'namespace="##targetNamespace"'


def answer_schema():
    """One schema for every answer: the schemas inside the WSDLs and ONVIF's.
    libxml2 has read every file of them once the schema is made."""
    with tempfile.TemporaryDirectory(prefix="onvif-schemas-") as folder:
        return schema_in(folder)


def schema_in(folder):
    for name in ("onvif.xsd", "common.xsd"):
        with open(os.path.join(DOCUMENTS, name), "rb") as f, open(os.path.join(folder, name), "wb") as out:
            out.write(f.read().replace(AMBIGUOUS, b'namespace="##other"'))
    imports = []
    for wsdl in ("devicemgmt.wsdl", "media.wsdl", "ptz.wsdl", "event.wsdl"):
        tree = etree.parse(os.path.join(DOCUMENTS, wsdl))
        for n, schema in enumerate(tree.findall("wsdl:types/xs:schema", NS)):
            for any_element in schema.iter("{%s}any" % NS["xs"]):
                if any_element.get("namespace") == "##targetNamespace":
                    any_element.set("namespace", "##other")
            for imported in schema.findall("xs:import", NS):
                location = imported.get("schemaLocation")
                if location:
                    name = location.rsplit("/", 1)[-1]
                    copy = os.path.join(folder, name)
                    imported.set("schemaLocation", copy if os.path.exists(copy) else local_document(location))
            path = os.path.join(folder, f"{wsdl}.{n}.xsd")
            etree.ElementTree(schema).write(path)
            imports.append((schema.get("targetNamespace"), path))
    imports.append((NS["tt"], os.path.join(folder, "onvif.xsd")))
    wrapper = '<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema">' + "".join(
        f'<xs:import namespace="{ns}" schemaLocation="{path}"/>' for ns, path in imports) + "</xs:schema>"
    parser = etree.XMLParser()
    parser.resolvers.add(Resolver(folder))
    return etree.XMLSchema(etree.fromstring(wrapper.encode(), parser))


def main(folders):
    if not os.path.exists(os.path.join(DOCUMENTS, "onvif.xsd")):
        print(f"SKIP: no ONVIF documents at {DOCUMENTS!r} (shared/onvif beside the project)")
        return 77
    schema = answer_schema()
    files = sorted(f for folder in folders for f in glob.glob(os.path.join(folder, "*.xml")))
    if not files:
        print("no answers to validate: the answers' directory is empty")
        return 1
    invalid = 0
    for path in files:
        body = etree.parse(path).getroot().find("env:Body", NS)
        for element in body:
            if not schema.validate(element):
                invalid += 1
                print(f"{os.path.basename(path)}: {schema.error_log.last_error}")
    print(f"{len(files)} answers, {invalid} outside the ONVIF schemas")
    return 1 if invalid else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
