# A throwaway certificate authority and one server certificate for 127.0.0.1 and localhost,
# made at build time for the development server and the tests. No private key is committed.
find_program(OPENSSL_EXECUTABLE openssl REQUIRED)

set(pki ${ZORVI_TEST_PKI_DIR})
set(ext ${pki}/server.ext)
file(MAKE_DIRECTORY ${pki})
file(WRITE ${ext}
  "basicConstraints=CA:FALSE\n"
  "keyUsage=digitalSignature,keyEncipherment\n"
  "extendedKeyUsage=serverAuth\n"
  "subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost\n")

add_custom_command(
  OUTPUT ${pki}/ca.pem ${pki}/ca.key ${pki}/server.pem ${pki}/server.key
  COMMAND ${OPENSSL_EXECUTABLE} req -x509 -newkey rsa:2048 -nodes -sha256 -days 3650
          -subj "/CN=Zorvi Test CA" -keyout ca.key -out ca.pem
          -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
  COMMAND ${OPENSSL_EXECUTABLE} req -newkey rsa:2048 -nodes -sha256
          -subj "/CN=127.0.0.1" -keyout server.key -out server.csr
  COMMAND ${OPENSSL_EXECUTABLE} x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial
          -days 825 -sha256 -extfile server.ext -out server.pem
  WORKING_DIRECTORY ${pki}
  COMMENT "Generating the test CA and server certificate"
  VERBATIM)
add_custom_target(zorvi_test_pki ALL DEPENDS ${pki}/ca.pem ${pki}/server.pem)
