// The settings pages this folder builds, by page name. Profile, Agents and
// the Wendrel Manager link live elsewhere.
import type { FunctionComponent } from "preact";
import type { Session } from "../App";
import { AuthenticationPage } from "./Authentication";
import { BackupPage } from "./Backup";
import { CertificatesPage } from "./Certificates";
import { CredentialsPage } from "./Credentials";
import { LeftoversPage } from "./Leftovers";
import { BlueprintsPage, ISOLibraryPage } from "./Library";
import { AlarmsPage, DomainPage } from "./SettingsForms";
import "./settings.css";

export const SETTINGS_VIEWS: Readonly<Record<string, FunctionComponent<{ session: Session }>>> = {
  Credentials: CredentialsPage,
  Authentication: AuthenticationPage,
  Alarms: AlarmsPage,
  Certificates: CertificatesPage,
  Leftovers: LeftoversPage,
  "Domain & DNS": DomainPage,
  "ISO Library": ISOLibraryPage,
  "Cluster Blueprints": BlueprintsPage,
  Backup: BackupPage,
};
