#!/usr/bin/env python3
"""Writes the API description the heavy-app benchmark serves: an OpenAPI 3.0 document of a
made-up store API with OPERATIONS operations over tagged resources, each with parameters, a
request body where it takes one, and answers that refer to shared schemas. The same arguments
always give the same bytes.

    make_openapi.py OPERATIONS OUTPUT
"""
import json
import sys

NOUNS = ["account", "address", "article", "basket", "brand", "campaign", "carrier", "catalog",
         "category", "coupon", "customer", "delivery", "discount", "invoice", "item", "label",
         "locale", "manifest", "merchant", "note", "offer", "order", "parcel", "payment",
         "price", "promotion", "receipt", "refund", "region", "return", "review", "route",
         "schedule", "seller", "shipment", "stock", "store", "supplier", "tax", "warehouse"]
FIELDS = [("id", {"type": "integer", "format": "int64", "example": 10001}),
          ("name", {"type": "string", "example": "Standard"}),
          ("description", {"type": "string", "example": "Written on day 12 of the year."}),
          ("createdAt", {"type": "string", "format": "date-time"}),
          ("updatedAt", {"type": "string", "format": "date-time"}),
          ("status", {"type": "string", "enum": ["draft", "active", "archived"]}),
          ("amount", {"type": "number", "format": "double", "example": 12.5}),
          ("currency", {"type": "string", "example": "EUR"}),
          ("tags", {"type": "array", "items": {"type": "string"}}),
          ("ownerId", {"type": "integer", "format": "int64"})]
VERBS = [("get", "List", False), ("post", "Create", True), ("get", "Get", False),
         ("put", "Replace", True), ("patch", "Update", True), ("delete", "Delete", False)]


def title(word):
    return word[:1].upper() + word[1:]


def schema_for(index, noun):
    properties = {}
    for k in range(4 + index % 7):
        name, body = FIELDS[(index + k) % len(FIELDS)]
        properties[name] = dict(body)
    properties["id"] = dict(FIELDS[0][1])
    return {"type": "object", "description": f"A {noun} as the API stores it.",
            "required": ["id"], "properties": properties}


def document(operations):
    paths, schemas, count = {}, {"Error": {
        "type": "object", "required": ["code", "message"],
        "properties": {"code": {"type": "integer"}, "message": {"type": "string"}}}}, 0
    index = 0
    while count < operations:
        noun = NOUNS[index % len(NOUNS)]
        group = index // len(NOUNS)
        name = title(noun) + (str(group + 1) if group else "")
        tag = f"{noun}s" + (f" {group + 1}" if group else "")
        schemas[name] = schema_for(index, noun)
        ref = {"$ref": f"#/components/schemas/{name}"}
        base = f"/v{group + 1}/{noun}s"
        for verb, action, takes_body in VERBS:
            if count >= operations:
                break
            one = action not in ("List", "Create")
            path = base + ("/{id}" if one else "")
            parameters = []
            if one:
                parameters.append({"name": "id", "in": "path", "required": True,
                                   "schema": {"type": "integer", "format": "int64"},
                                   "description": f"The {noun}'s id."})
            if action == "List":
                parameters += [
                    {"name": "page", "in": "query", "schema": {"type": "integer", "minimum": 1}},
                    {"name": "perPage", "in": "query",
                     "schema": {"type": "integer", "maximum": 200}},
                    {"name": "sort", "in": "query",
                     "schema": {"type": "string", "enum": ["name", "-name", "updatedAt"]}}]
            answer = {"type": "array", "items": ref} if action == "List" else ref
            operation = {
                "tags": [tag], "operationId": f"{action.lower()}{name}",
                "summary": f"{action} {'a ' + noun if one or action == 'Create' else noun + 's'}",
                "description": f"{action}s {noun} records of group {group + 1}; "
                               "answers with the stored record.",
                "parameters": parameters,
                "responses": {
                    "200" if action != "Create" else "201": {
                        "description": "The record.",
                        "content": {"application/json": {"schema": answer}}},
                    "default": {"description": "An error.", "content": {"application/json": {
                        "schema": {"$ref": "#/components/schemas/Error"}}}}}}
            if takes_body:
                operation["requestBody"] = {"required": True, "content": {
                    "application/json": {"schema": ref}}}
            paths.setdefault(path, {})[verb] = operation
            count += 1
        index += 1
    return {"openapi": "3.0.3",
            "info": {"title": "Store API", "version": "1.0.0",
                     "description": "A made-up API whose description is large enough to make "
                                    "the app work: many tags, operations and schemas."},
            "servers": [{"url": "/api"}], "paths": paths,
            "components": {"schemas": schemas}}


if __name__ == "__main__":
    if len(sys.argv) != 3 or not sys.argv[1].isdigit():
        sys.exit(__doc__)
    with open(sys.argv[2], "w", encoding="utf-8") as out:
        json.dump(document(int(sys.argv[1])), out, indent=1, sort_keys=True)
        out.write("\n")
