#!/usr/bin/env python3
"""Signs requests with botocore, the reference SDK, and prints what it made of each.

Usage: botocore_signatures.py <requests.json> [<signatures.json>]

The input holds {"requests": [...]}, each with "name", "method", "url" (or "bucket" and "key":
the address botocore's own S3 client chooses for a PutObject of that key), "headers" (the
[name, value] pairs set before signing), "body" (Base64, or absent for none), "service",
"region", "accessKeyId", "secretAccessKey", "sessionToken" (may be empty) and "time"
("20150830T123600Z"). The output, on standard output, is {"signatures": [...]} in the same
order, each with "name", "url", "canonicalRequest", "stringToSign", "authorization" and
"signedHeaders": {lower-case name: [values as botocore sends them]}; written to the second file
when one is named (standard output is cut short for many requests).

Exit code 3 when botocore is not installed.
"""

import base64
import datetime
import json
import os
import sys
from unittest import mock

# No configuration file of this computer chooses the addressing style.
os.environ["AWS_CONFIG_FILE"] = os.devnull
os.environ["AWS_SHARED_CREDENTIALS_FILE"] = os.devnull

try:
    import botocore.auth
    import botocore.awsrequest
    import botocore.credentials
    import botocore.session
except ImportError:
    sys.stderr.write("botocore is not installed (scripts/install-deps.sh installs python3-botocore)\n")
    sys.exit(3)


class _AddressChosen(Exception):
    pass


_clients = {}


def _s3_client(region):
    """One client per region: making one takes a good part of a second."""
    if region not in _clients:
        client = botocore.session.get_session().create_client(
            "s3", region_name=region, aws_access_key_id="AKIDEXAMPLE", aws_secret_access_key="secret"
        )
        client.meta.events.register("before-send.s3.PutObject", _stop)
        _clients[region] = client
    return _clients[region]


def _stop(request, **_):
    raise _AddressChosen(request.url)


def put_object_url(request):
    """The address of a PutObject as botocore's S3 client makes it, nothing sent."""
    client = _s3_client(request["region"])
    try:
        client.put_object(Bucket=request["bucket"], Key=request["key"], Body=b"")
    except _AddressChosen as chosen:
        return chosen.args[0]
    raise RuntimeError("botocore sent no PutObject")


def sign(request):
    credentials = botocore.credentials.Credentials(
        request["accessKeyId"], request["secretAccessKey"], request["sessionToken"] or None
    )
    signer_type = botocore.auth.S3SigV4Auth if request["service"] == "s3" else botocore.auth.SigV4Auth
    signer = signer_type(credentials, request["service"], request["region"])

    body = base64.b64decode(request["body"]) if "body" in request else b""
    url = put_object_url(request) if "bucket" in request else request["url"]
    aws_request = botocore.awsrequest.AWSRequest(method=request["method"], url=url, data=body)
    for name, value in request["headers"]:
        aws_request.headers.add_header(name, value)

    # botocore computes the texts inside add_auth; keep the ones that it signs.
    texts = {}
    string_to_sign = signer.string_to_sign

    def recording_string_to_sign(signed_request, canonical_request):
        texts["canonicalRequest"] = canonical_request
        texts["stringToSign"] = string_to_sign(signed_request, canonical_request)
        return texts["stringToSign"]

    signer.string_to_sign = recording_string_to_sign
    now = datetime.datetime.strptime(request["time"], "%Y%m%dT%H%M%SZ")
    with mock.patch("botocore.auth.datetime") as clock:
        clock.datetime.utcnow.return_value = now
        clock.datetime.strptime = datetime.datetime.strptime
        signer.add_auth(aws_request)

    authorization = aws_request.headers["Authorization"]
    signed_names = authorization.split("SignedHeaders=", 1)[1].split(",", 1)[0].split(";")
    sent = signer.headers_to_sign(aws_request)
    return {
        "name": request["name"],
        "url": url,
        "canonicalRequest": texts["canonicalRequest"],
        "stringToSign": texts["stringToSign"],
        "authorization": authorization,
        "signedHeaders": {name: sent.get_all(name) for name in signed_names},
    }


def main():
    if len(sys.argv) not in (2, 3):
        sys.stderr.write("usage: botocore_signatures.py <requests.json> [<signatures.json>]\n")
        return 2
    with open(sys.argv[1], encoding="utf-8") as source:
        requests = json.load(source)["requests"]
    signatures = {"signatures": [sign(request) for request in requests]}
    if len(sys.argv) == 3:
        with open(sys.argv[2], "w", encoding="utf-8") as target:
            json.dump(signatures, target, ensure_ascii=False)
    else:
        json.dump(signatures, sys.stdout, ensure_ascii=False)
    return 0


if __name__ == "__main__":
    sys.exit(main())
