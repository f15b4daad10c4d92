// Validates CycloneDX 1.6 JSON documents with CycloneDX's own library, against the schema it
// ships, with formats checked too; prints the first fault of each document that has one.
const fs = require('fs');
const { Spec, Validation } = require('@cyclonedx/cyclonedx-library');

(async () => {
  const validator = new Validation.JsonStrictValidator(Spec.Version.v1dot6);
  let failed = false;
  for (const file of process.argv.slice(2)) {
    const errors = await validator.validate(fs.readFileSync(file, 'utf8'));
    if (errors === null) {
      console.log(`${file}: valid CycloneDX 1.6`);
    } else {
      console.error(`${file}: not valid CycloneDX 1.6:\n${JSON.stringify(errors, null, 1)}`);
      failed = true;
    }
  }
  process.exit(failed ? 1 : 0);
})().catch((error) => { console.error(error); process.exit(2); });
