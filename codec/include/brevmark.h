/*
 * brevmark: Sparkplug B payload codec with a plain C interface.
 *
 * A Sparkplug B payload is the Protocol Buffers message that Sparkplug edge
 * nodes and host applications exchange over MQTT. This library decodes a
 * payload into a JSON document, encodes a JSON list of metrics into a payload
 * and proposes a Sparkplug datatype code for a JSON value.
 *
 * Every function is synchronous, keeps no state between calls and may be
 * called from any number of threads at once. Inputs are only read during the
 * call. Results belong to the caller, who releases each exactly once with the
 * matching free function (possibly on another thread). No error text ever
 * crosses this interface: a failure gives NULL, or code 12 for inference. On
 * an internal fault (memory exhausted, a length beyond PTRDIFF_MAX) the
 * library writes a line to standard error and aborts the process.
 *
 * Decoded JSON, for example:
 *   {"timestamp":1000,"seq":5,"metrics":[{"name":"temp","alias":null,
 *    "datatype":10,"value":21.5}]}
 * Metrics JSON for encoding: an array of objects with the optional keys
 * "name", "alias", "datatype" and "value", or of arrays
 * [name, alias, datatype, value]. encode_payload_ext_c also reads the keys
 * "timestamp", "is_historical", "is_transient" and "properties".
 */
#ifndef BREVMARK_H
#define BREVMARK_H

#include <stddef.h>
#include <stdint.h>

#if defined(BREVMARK_BUILDING)
#define BREVMARK_EXPORT __attribute__((visibility("default")))
#else
#define BREVMARK_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Decodes payload_len bytes of one Sparkplug B payload (no length prefix) and
 * returns the compact JSON document, NUL-terminated UTF-8 text. Release it
 * with free_json_string. Returns NULL when payload is NULL (payload_len is
 * then ignored) or the bytes are not a valid payload. A payload_len of 0 with
 * a non-NULL pointer decodes the empty payload:
 *   {"timestamp":null,"seq":null,"metrics":[]}
 */
BREVMARK_EXPORT char *decode_payload_c(const uint8_t *payload, size_t payload_len);

/* Second name of decode_payload_c; same arguments, same result. */
BREVMARK_EXPORT char *payload_decode_c(const uint8_t *payload, size_t payload_len);

/*
 * Encodes the metrics in metrics_json (NUL-terminated UTF-8) with the given
 * timestamp and sequence number, which are stored as they are. Returns the
 * payload bytes and stores their count in *out_len; release them with
 * free_payload_bytes(bytes, *out_len). Returns NULL, leaving *out_len
 * untouched, when metrics_json or out_len is NULL, the text is not valid
 * UTF-8, or it is not an accepted metrics list. A value that does not fit
 * its datatype is not an error: it is written as 0, 0.0, false or no value.
 */
BREVMARK_EXPORT uint8_t *encode_payload_c(uint64_t timestamp, uint64_t seq, const char *metrics_json,
                                          size_t *out_len);

/*
 * Encodes like encode_payload_c (same arguments, rules and failures, result
 * released with free_payload_bytes), and in addition writes these keys of a
 * metric object to its metric; encode_payload_c ignores them:
 *   "timestamp"      the metric's timestamp, when an integer from 0 to
 *                    18446744073709551615; anything else, or no key, gives
 *                    the payload's timestamp.
 *   "is_historical", "is_transient"
 *                    written when true or false; anything else is left out.
 *   "properties"     an object of key -> {"type":code,"value":v}, written as
 *                    the metric's PropertySet with its keys in ascending byte
 *                    order (the order the library holds every JSON object
 *                    in; of a repeated key the last one counts). Each value
 *                    carries its type and is_null, and v converted as a
 *                    metric value of that datatype is: 1-3 and 5-7 int_value,
 *                    4, 8 and 13 long_value, 9 float_value, 10 double_value,
 *                    11 boolean_value, and every other code, including
 *                    unknown ones, DataSet (16) and nested property sets
 *                    (20, 21), string_value holding the JSON text of v. A
 *                    value that does not fit its type is written as 0, 0.0
 *                    or false; a null or missing value gives is_null true and
 *                    no value; a null or missing type leaves the type out and
 *                    writes the value as a string. Other keys of a property
 *                    are ignored. A "properties" of null is the same as none.
 *                    A "properties" that is not an object, a property that is
 *                    not an object, or a type that is not an integer from 0
 *                    to 4294967295 or null is refused like a malformed
 *                    "datatype": the call returns NULL.
 * Array-form metrics [name, alias, datatype, value] carry none of these.
 */
BREVMARK_EXPORT uint8_t *encode_payload_ext_c(uint64_t timestamp, uint64_t seq, const char *metrics_json,
                                              size_t *out_len);

/* Second name of encode_payload_c; same arguments, same result. */
BREVMARK_EXPORT uint8_t *payload_encode_c(uint64_t timestamp, uint64_t seq, const char *metrics_json,
                                          size_t *out_len);

/*
 * Proposes a Sparkplug datatype code for one JSON value (NUL-terminated
 * UTF-8): 4 (Int64) for integers, 10 (Double) for other numbers, 11
 * (Boolean), 16 (DataSet) for arrays and objects holding "x" and "y",
 * "categories" and "values", or "columns" and "rows", 12 (String) for
 * anything else. A NULL pointer, invalid UTF-8 or text that is not exactly
 * one JSON value also gives 12.
 */
BREVMARK_EXPORT uint32_t infer_datatype_c(const char *value_json);

/* Releases a result of decode_payload_c or payload_decode_c; NULL is ignored. */
BREVMARK_EXPORT void free_json_string(char *json);

/*
 * Releases a result of encode_payload_c, payload_encode_c or
 * encode_payload_ext_c, given with the
 * length the call stored; a NULL bytes or a zero len is ignored.
 */
BREVMARK_EXPORT void free_payload_bytes(uint8_t *bytes, size_t len);

#ifdef __cplusplus
}
#endif

#endif /* BREVMARK_H */
