#!/usr/bin/env node
// Signs in to a user pool with the identity service's own client library (the password-verifier
// flow), refreshes the session and reads the user's attributes. Prints one JSON line: the
// attributes, or the step that failed with the service's error code and message. Tokens are
// never printed. A service on a certificate of its own is trusted through NODE_EXTRA_CA_CERTS.
// Usage: node identity_client_sign_in.js <endpoint> <user pool id> <app client id> <user name> <password>
'use strict';

const { AuthenticationDetails, CognitoUser, CognitoUserPool } = require('amazon-cognito-identity-js');

const [endpoint, userPoolId, clientId, username, password] = process.argv.slice(2);
if (!password) {
  console.error('usage: identity_client_sign_in.js <endpoint> <user pool id> <app client id> <user name> <password>');
  process.exit(2);
}

/** A failure of `step` with what the service (or the library) said. */
const failed = (step) => (error) => Promise.reject({ step, error });

function signIn(user) {
  return new Promise((resolve, reject) => {
    user.authenticateUser(new AuthenticationDetails({ Username: username, Password: password }), {
      onSuccess: resolve,
      onFailure: reject,
      newPasswordRequired: () => reject({ code: 'NewPasswordRequired', message: 'A new password is required.' }),
      mfaRequired: () => reject({ code: 'MfaRequired', message: 'A code is required.' }),
    });
  });
}

const callback = (start) =>
  new Promise((resolve, reject) => start((error, result) => (error ? reject(error) : resolve(result))));

async function main() {
  const pool = new CognitoUserPool({ UserPoolId: userPoolId, ClientId: clientId, endpoint });
  const user = new CognitoUser({ Username: username, Pool: pool });
  const session = await signIn(user).catch(failed('signIn'));
  const refreshed = await callback((done) => user.refreshSession(session.getRefreshToken(), done)).catch(
    failed('refreshSession')
  );
  const attributes = await callback((done) => user.getUserAttributes(done)).catch(failed('getUserAttributes'));
  console.log(
    JSON.stringify({
      signedInAs: session.getIdToken().decodePayload().email,
      refreshedAs: refreshed.getIdToken().decodePayload().email,
      attributes: Object.fromEntries(attributes.map((attribute) => [attribute.getName(), attribute.getValue()])),
    })
  );
}

main().catch((failure) => {
  const { step, error } = failure && failure.step ? failure : { step: 'script', error: failure || {} };
  console.log(JSON.stringify({ failedStep: step, code: error.code || error.name || '', message: error.message || '' }));
  process.exit(1);
});
