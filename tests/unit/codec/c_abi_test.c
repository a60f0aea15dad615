/* The C interface from plain C: built against the installed library. */
#include <brevmark.h>

#include <stdio.h>
#include <string.h>

static int failures = 0;

/* Counts a failure and carries on, so one run reports all failed checks. The do/while wrapper
   makes the macro a single statement that takes a semicolon. */
#define CHECK(cond)                                                       \
    do {                                                                  \
        if (!(cond)) {                                                    \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                   \
        }                                                                 \
    } while (0)

int main(void) {
    /* The encoding of timestamp 1000, seq 0 and no metrics, as the call below passes them. */
    static const uint8_t expected[] = {0x08, 0xE8, 0x07, 0x18, 0x00};
    size_t n = 99;
    uint8_t *bytes = encode_payload_c(1000, 0, "[]", &n);
    /* The order matters: the pointer and length are tested before memcmp reads five bytes. */
    CHECK(bytes != NULL && n == 5 && memcmp(bytes, expected, 5) == 0);
    free_payload_bytes(bytes, n);

    n = 99;
    /* A refused call must leave the length alone, so the 99 set before it has to survive. */
    CHECK(payload_encode_c(1, 1, "{}", &n) == NULL && n == 99);
    CHECK(encode_payload_c(1, 1, "[]", NULL) == NULL);

    CHECK(decode_payload_c(NULL, 10) == NULL);
    static const uint8_t cut[] = {0x12, 0x05};
    CHECK(payload_decode_c(cut, sizeof cut) == NULL);
    /* A real pointer with length 0 is an empty payload, not an error, unlike the NULL pointer
       above. */
    char *json = decode_payload_c(expected, 0);
    CHECK(json != NULL && strcmp(json, "{\"timestamp\":null,\"seq\":null,\"metrics\":[]}") == 0);
    free_json_string(json);

    /* Datatype 3 carries -1 as an unsigned 32-bit number, so it comes back as 4294967295, which is
       2^32 - 1. The missing alias comes back as null. */
    bytes = encode_payload_c(5, 6, "[{\"name\":\"t\",\"datatype\":3,\"value\":-1}]", &n);
    CHECK(bytes != NULL);
    json = decode_payload_c(bytes, n);
    CHECK(json != NULL &&
          strcmp(json, "{\"timestamp\":5,\"seq\":6,\"metrics\":[{\"name\":\"t\",\"alias\":null,\"datatype\":3,"
                       "\"value\":4294967295}]}") == 0);
    free_json_string(json);
    free_payload_bytes(bytes, n);

    /* The extended encoding: the metric's own timestamp, flags and properties. */
    static const uint8_t ext_expected[] = {0x08, 0x05, 0x12, 0x19, 0x0A, 0x01, 0x74, 0x18, 0x09, 0x28, 0x01, 0x30,
                                           0x00, 0x38, 0x01, 0x4A, 0x0C, 0x0A, 0x01, 0x75, 0x12, 0x07, 0x08, 0x0C,
                                           0x10, 0x00, 0x42, 0x01, 0x78, 0x18, 0x06};
    const char *ext = "[{\"name\":\"t\",\"timestamp\":9,\"is_historical\":true,\"is_transient\":false,"
                      "\"properties\":{\"u\":{\"type\":12,\"value\":\"x\"}}}]";
    n = 99;
    bytes = encode_payload_ext_c(5, 6, ext, &n);
    CHECK(bytes != NULL && n == sizeof ext_expected && memcmp(bytes, ext_expected, n) == 0);
    free_payload_bytes(bytes, n);
    n = 99;
    /* properties has to be an object; the number 1 makes the extended encoder refuse the whole
       payload. */
    CHECK(encode_payload_ext_c(5, 6, "[{\"properties\":1}]", &n) == NULL && n == 99);
    CHECK(encode_payload_ext_c(5, 6, "[]", NULL) == NULL);

    /* NULL and text that is not JSON both fall back to 12. */
    CHECK(infer_datatype_c(NULL) == 12);
    CHECK(infer_datatype_c("true") == 11);
    CHECK(infer_datatype_c("not json") == 12);
    /* Both release functions must accept NULL, even with a length that is not 0. */
    free_json_string(NULL);
    free_payload_bytes(NULL, 5);

    /* The exit status is what tells the test runner about failures, since CHECK itself never stops
       the program. */
    if (failures) return 1;
    puts("c_abi_test: ok");
    return 0;
}
