<#
.SYNOPSIS
Creates the least-privilege Active Directory service account the Wendrel
agent runs as, and the rights it needs on the hosts and clusters of one
organisational unit.

.DESCRIPTION
Run once by a domain administrator, on a machine with the ActiveDirectory
and GroupPolicy PowerShell modules and dsacls.exe (the RSAT tools). The
Wendrel centre never runs this script; it only hands it out.

What a normal run does, every step confirmed before it changes anything
(use -WhatIf to preview, -Confirm:$false to skip the questions):
  1. creates the service account in the unit (password never expires) and
     a domain-local group in the unit, and puts the account in the group;
  2. makes the group a local administrator on the hosts: through a Group
     Policy object linked to the unit (LocalAdminMode Gpo, the default,
     which also covers hosts added to the unit later) or directly on each
     of -TargetHosts (LocalAdminMode Direct);
  3. only with -AllowHostConsole: links a second Group Policy object that
     turns off Network Level Authentication on every host of the unit;
  4. delegates on the unit, inherited by everything below it: writing
     msDS-AllowedToDelegateTo, and creating and deleting computer objects
     (so that clusters can create their cluster name objects);
  5. only with -AllowDomainJoin: write access to all properties and the
     Reset Password right on computer objects below the unit;
  6. prints what it created, what was already there and what failed, and
     exits with 1 when anything failed.

It is safe to run again: objects that already exist are reported as
present and left as they are. With -Remove it undoes steps 1 to 3 and
prints the command that removes the delegations of steps 4 and 5.

No delegation privilege (SeEnableDelegationPrivilege) and no membership
of Domain Admins, Account Operators or any other privileged group is
granted.

.PARAMETER OuDistinguishedName
The organisational unit that holds the hosts' and clusters' computer
objects, such as OU=HyperV,OU=Servers,DC=corp,DC=example. Every
delegation and every Group Policy link is scoped to it.

.PARAMETER ServiceAccountName
The account's logon name: 1 to 20 letters, digits, "_", "." or "-".

.PARAMETER LocalAdminGroupName
The domain-local group made local administrator on the hosts.

.PARAMETER LocalAdminMode
Gpo: a Group Policy Preferences entry adds the group to each host's
built-in Administrators group, without replacing its other members.
Direct: the group is added on each of -TargetHosts now; hosts that join
the unit later get nothing.

.PARAMETER GpoName
The Group Policy object of the Gpo mode.

.PARAMETER TargetHosts
Hosts to change now (Direct mode) or to refresh Group Policy on (Gpo
mode).

.PARAMETER ServiceAccountPassword
The account's password; asked for when missing and the account is new.

.PARAMETER AllowHostConsole
Also links a Group Policy object that sets UserAuthentication to 0 under
the Terminal Services policy key: it turns Network Level Authentication
OFF on every host of the unit. Without Network Level Authentication a
host shows its logon screen to anyone who can reach port 3389, before any
credential has been checked. The Wendrel host console does not need this:
it always presents a credential and works with Network Level
Authentication on. Leave this off unless you have a reason of your own.

.PARAMETER HostConsoleGpoName
The Group Policy object of -AllowHostConsole.

.PARAMETER AllowDomainJoin
Also lets the account complete domain joins of computers in the unit.

.PARAMETER Remove
Undo instead of create.

.EXAMPLE
.\provision-wendrel-agent-account.ps1 -OuDistinguishedName 'OU=HyperV,DC=corp,DC=example' -ServiceAccountName svc-wendrel -WhatIf

.EXAMPLE
.\provision-wendrel-agent-account.ps1 -OuDistinguishedName 'OU=HyperV,DC=corp,DC=example' -ServiceAccountName svc-wendrel -TargetHosts hv01,hv02
#>
[CmdletBinding(SupportsShouldProcess=$true, ConfirmImpact='High')]
param(
  [Parameter(Mandatory=$true)]
  [ValidateNotNullOrEmpty()]
  [string]$OuDistinguishedName,

  [Parameter(Mandatory=$true)]
  [ValidatePattern('^[A-Za-z0-9_.-]{1,20}$')]
  [string]$ServiceAccountName,

  [ValidateNotNullOrEmpty()]
  [string]$LocalAdminGroupName = 'WendrelAgentLocalAdmins',

  [ValidateSet('Gpo', 'Direct')]
  [string]$LocalAdminMode = 'Gpo',

  [ValidateNotNullOrEmpty()]
  [string]$GpoName = 'Wendrel Agent - Local Admins',

  [string[]]$TargetHosts = @(),

  [SecureString]$ServiceAccountPassword,

  [switch]$AllowHostConsole,

  [ValidateNotNullOrEmpty()]
  [string]$HostConsoleGpoName = 'Wendrel Agent - Host Console (NLA)',

  [switch]$AllowDomainJoin,

  [switch]$Remove
)

Set-StrictMode -Version 2.0
$ErrorActionPreference = 'Stop'

# The built-in Administrators group, the same SID on every Windows machine.
$AdministratorsSid = 'S-1-5-32-544'
# Group Policy Preferences, Local Users and Groups: the file's and the
# group entry's class identifiers, and the client-side extension pair the
# policy must list for hosts to apply the file.
$GppGroupsClsid = '{3125E937-EB16-4b4c-9934-544FC6D24D26}'
$GppGroupClsid = '{6D4A79E4-529C-4481-ABD0-F5BD7EA93BA7}'
$GppMachineExtensions = '[{00000000-0000-0000-0000-000000000000}{79F92669-4224-476C-9C5C-6EFB4D87DF4A}][{17D89FEC-5C44-4972-B12D-241CAEF74509}{79F92669-4224-476C-9C5C-6EFB4D87DF4A}]'
$TerminalServicesKey = 'HKLM\SOFTWARE\Policies\Microsoft\Windows NT\Terminal Services'

$created = New-Object System.Collections.Generic.List[string]
$present = New-Object System.Collections.Generic.List[string]
$failed = New-Object System.Collections.Generic.List[string]

function Stop-Precondition([string]$What, [string]$Remedy) {
  throw ('Precondition failed: ' + $What + [Environment]::NewLine + 'Remedy: ' + $Remedy)
}

# Runs one step; a failure is listed and the run goes on with the next.
function Invoke-Step([string]$Name, [scriptblock]$Body) {
  try {
    & $Body
  } catch {
    $failed.Add("${Name}: $($_.Exception.Message)")
    Write-Warning "${Name} failed: $($_.Exception.Message)"
  }
}

# ---------------------------------------------------------------------------
# Preconditions.

if (-not (Get-Module -ListAvailable -Name ActiveDirectory)) {
  Stop-Precondition 'the ActiveDirectory PowerShell module is not installed on this machine.' `
    'install the Active Directory module of the RSAT tools (Install-WindowsFeature RSAT-AD-PowerShell on a server, or Add-WindowsCapability -Online -Name Rsat.ActiveDirectory.DS-LDS.Tools~~~~0.0.1.0 on a client), then run this script again.'
}
Import-Module ActiveDirectory

$needsGroupPolicy = ($LocalAdminMode -eq 'Gpo') -or $AllowHostConsole -or $Remove
if ($needsGroupPolicy -and -not (Get-Module -ListAvailable -Name GroupPolicy)) {
  Stop-Precondition 'the GroupPolicy PowerShell module is not installed on this machine (Gpo mode, -AllowHostConsole and -Remove need it).' `
    'install the Group Policy Management tools of RSAT (Install-WindowsFeature GPMC, or Add-WindowsCapability -Online -Name Rsat.GroupPolicy.Management.Tools~~~~0.0.1.0), or run with -LocalAdminMode Direct.'
}
if ($needsGroupPolicy) { Import-Module GroupPolicy }

if (-not (Get-Command dsacls.exe -ErrorAction SilentlyContinue)) {
  Stop-Precondition 'dsacls.exe was not found on this machine.' `
    'install the Active Directory Domain Services tools of RSAT, which bring dsacls.exe, then run this script again.'
}

try {
  $ou = Get-ADOrganizationalUnit -Identity $OuDistinguishedName
} catch {
  Stop-Precondition "the organisational unit '$OuDistinguishedName' was not found ($($_.Exception.Message))." `
    'give the distinguished name of an existing unit, such as OU=HyperV,OU=Servers,DC=corp,DC=example (Get-ADOrganizationalUnit -Filter * lists them).'
}

$domain = Get-ADDomain
$netbios = $domain.NetBIOSName
$principal = "$netbios\$ServiceAccountName"

function Get-SchemaGuid([string]$LdapName) {
  $schema = (Get-ADRootDSE).schemaNamingContext
  $object = Get-ADObject -SearchBase $schema -LDAPFilter "(lDAPDisplayName=$LdapName)" -Properties schemaIDGUID
  return [Guid]::new([byte[]]$object.schemaIDGUID)
}

# True when the unit's ACL already grants identity the right on the object
# type (and, when given, for the inherited object type).
function Test-Delegation([string]$Sid, [string]$Rights, [Guid]$ObjectType, [Guid]$InheritedType) {
  $acl = Get-Acl -Path ("AD:\" + $OuDistinguishedName)
  foreach ($rule in $acl.Access) {
    $id = $rule.IdentityReference
    try { $id = $id.Translate([System.Security.Principal.SecurityIdentifier]) } catch { }
    if ($id.Value -ne $Sid) { continue }
    if ($rule.AccessControlType -ne 'Allow') { continue }
    if (($rule.ActiveDirectoryRights.ToString() -split ', ') -notcontains $Rights) { continue }
    if ($rule.ObjectType -ne $ObjectType) { continue }
    if ($InheritedType -ne [Guid]::Empty -and $rule.InheritedObjectType -ne $InheritedType) { continue }
    return $true
  }
  return $false
}

# Grants one delegation on the unit with dsacls, unless it is there.
function Grant-Delegation([string]$Name, [string]$Sid, [string]$Rights, [Guid]$ObjectType,
                          [Guid]$InheritedType, [string]$Inheritance, [string]$Permission) {
  Invoke-Step $Name {
    if (Test-Delegation $Sid $Rights $ObjectType $InheritedType) {
      $present.Add($Name)
      return
    }
    if ($PSCmdlet.ShouldProcess($OuDistinguishedName, "Grant $principal $Name")) {
      $output = & dsacls.exe $OuDistinguishedName $Inheritance /G "${principal}:$Permission" 2>&1
      if ($LASTEXITCODE -ne 0) { throw "dsacls exited $LASTEXITCODE`: $($output -join ' ')" }
      $created.Add($Name)
    }
  }
}

function Get-LinkedGpo([string]$Name) {
  $inheritance = Get-GPInheritance -Target $OuDistinguishedName
  return $inheritance.GpoLinks | Where-Object { $_.DisplayName -eq $Name }
}

# The policy object of that name linked to the unit, made and linked when
# missing. Returns nothing when the operator declined.
function Confirm-LinkedGpo([string]$Name, [string]$Comment) {
  $gpo = Get-GPO -Name $Name -ErrorAction SilentlyContinue
  if ($gpo) {
    $present.Add("Group Policy object '$Name'")
  } elseif ($PSCmdlet.ShouldProcess($Name, 'Create Group Policy object')) {
    $gpo = New-GPO -Name $Name -Comment $Comment
    $created.Add("Group Policy object '$Name'")
  } else {
    return $null
  }
  if (Get-LinkedGpo $Name) {
    $present.Add("link of '$Name' to $OuDistinguishedName")
  } elseif ($PSCmdlet.ShouldProcess($OuDistinguishedName, "Link Group Policy object '$Name'")) {
    New-GPLink -Name $Name -Target $OuDistinguishedName -LinkEnabled Yes | Out-Null
    $created.Add("link of '$Name' to $OuDistinguishedName")
  }
  return $gpo
}

# Adds the group to the built-in Administrators group of every host the
# policy applies to, in update mode: other members stay.
function Set-LocalAdminPreference($Gpo, $Group) {
  $domainName = $domain.DNSRoot
  $policyDir = "\\$domainName\SYSVOL\$domainName\Policies\{$($Gpo.Id)}"
  $groupsDir = Join-Path $policyDir 'Machine\Preferences\Groups'
  $groupsFile = Join-Path $groupsDir 'Groups.xml'
  $member = "$netbios\$($Group.SamAccountName)"
  if ((Test-Path -LiteralPath $groupsFile) -and
      (Select-String -LiteralPath $groupsFile -SimpleMatch $Group.SID.Value -Quiet)) {
    $present.Add("'$member' in the Administrators entry of '$($Gpo.DisplayName)'")
    return
  }
  if (-not $PSCmdlet.ShouldProcess($Gpo.DisplayName, "Add '$member' to the built-in Administrators group ($AdministratorsSid) of every host in the unit")) {
    return
  }
  New-Item -ItemType Directory -Path $groupsDir -Force | Out-Null
  $changed = (Get-Date).ToUniversalTime().ToString('yyyy-MM-dd HH:mm:ss')
  $uid = '{' + ([Guid]::NewGuid().ToString().ToUpperInvariant()) + '}'
  $xml = @"
<?xml version="1.0" encoding="utf-8"?>
<Groups clsid="$GppGroupsClsid">
  <Group clsid="$GppGroupClsid" name="Administrators (built-in)" image="2" changed="$changed" uid="$uid">
    <Properties action="U" newName="" description="" deleteAllUsers="0" deleteAllGroups="0" removeAccounts="0" groupSid="$AdministratorsSid" groupName="Administrators (built-in)">
      <Members>
        <Member name="$member" action="ADD" sid="$($Group.SID.Value)"/>
      </Members>
    </Properties>
  </Group>
</Groups>
"@
  Set-Content -LiteralPath $groupsFile -Value $xml -Encoding UTF8

  # Hosts apply the file only when the policy lists the preference
  # extension, and only once its version number has gone up.
  $gpoObject = Get-ADObject -Identity "CN={$($Gpo.Id)},CN=Policies,CN=System,$($domain.DistinguishedName)" -Properties gPCMachineExtensionNames, versionNumber
  $extensions = [string]$gpoObject.gPCMachineExtensionNames
  if ($extensions -notlike "*$GppMachineExtensions*") { $extensions = $extensions + $GppMachineExtensions }
  $version = [int]$gpoObject.versionNumber + 1
  Set-ADObject -Identity $gpoObject -Replace @{ gPCMachineExtensionNames = $extensions; versionNumber = $version }
  $gptIni = Join-Path $policyDir 'GPT.INI'
  Set-Content -LiteralPath $gptIni -Value "[General]`r`nVersion=$version" -Encoding ASCII
  $created.Add("'$member' in the Administrators entry of '$($Gpo.DisplayName)'")
}

function Write-Summary {
  Write-Output ''
  Write-Output 'Created:'
  if ($created.Count -eq 0) { Write-Output '  (nothing)' } else { $created | ForEach-Object { Write-Output "  $_" } }
  Write-Output 'Already present:'
  if ($present.Count -eq 0) { Write-Output '  (nothing)' } else { $present | ForEach-Object { Write-Output "  $_" } }
  Write-Output 'Failed:'
  if ($failed.Count -eq 0) { Write-Output '  (nothing)' } else { $failed | ForEach-Object { Write-Output "  $_" } }
  Write-Output ''
  Write-Output 'No delegation privilege (SeEnableDelegationPrivilege) was granted, and the account was made a member of no domain or account operator group.'
  if ($failed.Count -gt 0) { exit 1 }
  exit 0
}

# ---------------------------------------------------------------------------
# Removal.

if ($Remove) {
  $user = Get-ADUser -Filter "SamAccountName -eq '$ServiceAccountName'" -SearchBase $OuDistinguishedName -ErrorAction SilentlyContinue
  $group = Get-ADGroup -Filter "SamAccountName -eq '$LocalAdminGroupName'" -SearchBase $OuDistinguishedName -ErrorAction SilentlyContinue
  # Remembered before the account goes: the unit's delegations name it by
  # this identifier once the name no longer resolves.
  $userSid = if ($user) { $user.SID.Value } else { $null }

  if ($LocalAdminMode -eq 'Gpo') {
    Invoke-Step "Group Policy object '$GpoName'" {
      if (Get-LinkedGpo $GpoName) {
        if ($PSCmdlet.ShouldProcess($OuDistinguishedName, "Unlink Group Policy object '$GpoName'")) {
          Remove-GPLink -Name $GpoName -Target $OuDistinguishedName | Out-Null
          $created.Add("removed the link of '$GpoName'")
        }
      }
      if (Get-GPO -Name $GpoName -ErrorAction SilentlyContinue) {
        if ($PSCmdlet.ShouldProcess($GpoName, 'Delete Group Policy object')) {
          Remove-GPO -Name $GpoName
          $created.Add("removed Group Policy object '$GpoName'")
        }
      } else {
        $present.Add("Group Policy object '$GpoName' was already gone")
      }
    }
  } else {
    foreach ($target in $TargetHosts) {
      Invoke-Step "Administrators on $target" {
        if ($PSCmdlet.ShouldProcess($target, "Remove '$netbios\$LocalAdminGroupName' from the local Administrators group")) {
          Invoke-Command -ComputerName $target -ArgumentList $AdministratorsSid, "$netbios\$LocalAdminGroupName" -ScriptBlock {
            param($sid, $member)
            Remove-LocalGroupMember -SID $sid -Member $member -ErrorAction Stop
          }
          $created.Add("removed '$netbios\$LocalAdminGroupName' from Administrators on $target")
        }
      }
    }
  }

  Invoke-Step "Group Policy object '$HostConsoleGpoName'" {
    if (Get-GPO -Name $HostConsoleGpoName -ErrorAction SilentlyContinue) {
      if ($PSCmdlet.ShouldProcess($HostConsoleGpoName, 'Unlink and delete Group Policy object (Network Level Authentication is required again at the next policy refresh)')) {
        if (Get-LinkedGpo $HostConsoleGpoName) { Remove-GPLink -Name $HostConsoleGpoName -Target $OuDistinguishedName | Out-Null }
        Remove-GPO -Name $HostConsoleGpoName
        $created.Add("removed Group Policy object '$HostConsoleGpoName'")
      }
    }
  }

  Invoke-Step "account $principal" {
    if ($user) {
      if ($PSCmdlet.ShouldProcess($principal, 'Delete account')) {
        Remove-ADUser -Identity $user -Confirm:$false
        $created.Add("removed account $principal ($userSid)")
      }
    } else {
      $present.Add("account $principal was already gone")
    }
  }
  Invoke-Step "group $netbios\$LocalAdminGroupName" {
    if ($group) {
      if ($PSCmdlet.ShouldProcess("$netbios\$LocalAdminGroupName", 'Delete group')) {
        Remove-ADGroup -Identity $group -Confirm:$false
        $created.Add("removed group $netbios\$LocalAdminGroupName")
      }
    } else {
      $present.Add("group $netbios\$LocalAdminGroupName was already gone")
    }
  }

  Write-Output ''
  Write-Output "The delegations on $OuDistinguishedName were left in place."
  if ($userSid) {
    Write-Output 'To remove them, run:'
    Write-Output "  `$acl = Get-Acl -Path 'AD:\$OuDistinguishedName'; `$acl.Access | Where-Object { `$_.IdentityReference.Value -eq '$userSid' } | ForEach-Object { [void]`$acl.RemoveAccessRule(`$_) }; Set-Acl -Path 'AD:\$OuDistinguishedName' -AclObject `$acl"
  }
  Write-Summary
}

# ---------------------------------------------------------------------------
# 1. The account and its group.

$user = $null
$group = $null

Invoke-Step "account $principal" {
  $script:user = Get-ADUser -Filter "SamAccountName -eq '$ServiceAccountName'" -ErrorAction SilentlyContinue
  if ($script:user) {
    $present.Add("account $principal")
    return
  }
  if ($PSCmdlet.ShouldProcess($OuDistinguishedName, "Create account $principal")) {
    $password = $ServiceAccountPassword
    if (-not $password) { $password = Read-Host -AsSecureString "Password for $principal" }
    New-ADUser -Name $ServiceAccountName -SamAccountName $ServiceAccountName `
      -UserPrincipalName "$ServiceAccountName@$($domain.DNSRoot)" -Path $OuDistinguishedName `
      -AccountPassword $password -Enabled $true -PasswordNeverExpires $true `
      -Description 'Wendrel agent service account' -Confirm:$false
    $script:user = Get-ADUser -Identity $ServiceAccountName
    $created.Add("account $principal")
  }
}

Invoke-Step "group $netbios\$LocalAdminGroupName" {
  $script:group = Get-ADGroup -Filter "SamAccountName -eq '$LocalAdminGroupName'" -ErrorAction SilentlyContinue
  if ($script:group) {
    $present.Add("group $netbios\$LocalAdminGroupName")
    return
  }
  if ($PSCmdlet.ShouldProcess($OuDistinguishedName, "Create domain-local group $LocalAdminGroupName")) {
    New-ADGroup -Name $LocalAdminGroupName -SamAccountName $LocalAdminGroupName -GroupScope DomainLocal `
      -GroupCategory Security -Path $OuDistinguishedName `
      -Description 'Local administrators of the Wendrel hosts' -Confirm:$false
    $script:group = Get-ADGroup -Identity $LocalAdminGroupName
    $created.Add("group $netbios\$LocalAdminGroupName")
  }
}

if ($user -and $group) {
  Invoke-Step "$principal in $LocalAdminGroupName" {
    $members = Get-ADGroupMember -Identity $group | Where-Object { $_.SID -eq $user.SID }
    if ($members) {
      $present.Add("$principal in $LocalAdminGroupName")
    } elseif ($PSCmdlet.ShouldProcess($LocalAdminGroupName, "Add $principal")) {
      Add-ADGroupMember -Identity $group -Members $user -Confirm:$false
      $created.Add("$principal in $LocalAdminGroupName")
    }
  }
}

# ---------------------------------------------------------------------------
# 2. Local administrators on the hosts.

if ($group) {
  if ($LocalAdminMode -eq 'Gpo') {
    Invoke-Step "Group Policy object '$GpoName'" {
      $gpo = Confirm-LinkedGpo $GpoName 'Makes the Wendrel agent group a local administrator on the hosts of this unit.'
      if ($gpo) { Set-LocalAdminPreference $gpo $group }
    }
    foreach ($target in $TargetHosts) {
      Invoke-Step "policy refresh on $target" {
        if ($PSCmdlet.ShouldProcess($target, 'Refresh Group Policy now (gpupdate /force)')) {
          Invoke-GPUpdate -Computer $target -Force -RandomDelayInMinutes 0
          $created.Add("policy refreshed on $target")
        }
      }
    }
  } else {
    foreach ($target in $TargetHosts) {
      Invoke-Step "Administrators on $target" {
        $member = "$netbios\$LocalAdminGroupName"
        if ($PSCmdlet.ShouldProcess($target, "Add '$member' to the local Administrators group")) {
          $added = Invoke-Command -ComputerName $target -ArgumentList $AdministratorsSid, $member -ScriptBlock {
            param($sid, $member)
            $current = Get-LocalGroupMember -SID $sid | Where-Object { $_.Name -eq $member }
            if ($current) { return $false }
            Add-LocalGroupMember -SID $sid -Member $member -ErrorAction Stop
            return $true
          }
          if ($added) { $created.Add("$member in Administrators on $target") } else { $present.Add("$member in Administrators on $target") }
        }
      }
    }
    Write-Warning 'Direct mode changed only the hosts named in -TargetHosts. Hosts added to the unit later get nothing: run this again for them, or use -LocalAdminMode Gpo.'
  }
}

# ---------------------------------------------------------------------------
# 3. Network Level Authentication, only when asked.

if ($AllowHostConsole) {
  Write-Warning "-AllowHostConsole turns Network Level Authentication OFF on every host in $OuDistinguishedName. Each host then shows its logon screen to anyone who can reach port 3389, before any credential is checked. The Wendrel host console always presents a credential and works with Network Level Authentication on; it does not need this."
  Invoke-Step "Group Policy object '$HostConsoleGpoName'" {
    if (-not $PSCmdlet.ShouldProcess($OuDistinguishedName, "Turn Network Level Authentication OFF on every host of the unit (UserAuthentication = 0): each host's logon screen is then shown to anyone who reaches port 3389, without a prior credential check. The Wendrel host console works with Network Level Authentication on")) {
      return
    }
    $gpo = Confirm-LinkedGpo $HostConsoleGpoName 'Turns Network Level Authentication off on the hosts of this unit, which exposes their logon screen.'
    if ($gpo) {
      $current = Get-GPRegistryValue -Name $HostConsoleGpoName -Key $TerminalServicesKey -ValueName 'UserAuthentication' -ErrorAction SilentlyContinue
      if ($current -and $current.Value -eq 0) {
        $present.Add("UserAuthentication = 0 in '$HostConsoleGpoName'")
      } else {
        Set-GPRegistryValue -Name $HostConsoleGpoName -Key $TerminalServicesKey -ValueName 'UserAuthentication' -Type DWord -Value 0 | Out-Null
        $created.Add("UserAuthentication = 0 in '$HostConsoleGpoName'")
      }
    }
  }
}

# ---------------------------------------------------------------------------
# 4 and 5. Delegations on the unit.

if ($user) {
  $sid = $user.SID.Value
  $computerClass = Get-SchemaGuid 'computer'
  $delegateTo = Get-SchemaGuid 'msDS-AllowedToDelegateTo'
  # /I:T: this object and every object below it.
  Grant-Delegation 'write msDS-AllowedToDelegateTo on the unit and below' $sid 'WriteProperty' `
    $delegateTo ([Guid]::Empty) '/I:T' 'WP;msDS-AllowedToDelegateTo'
  Grant-Delegation 'create computer objects in the unit and below' $sid 'CreateChild' `
    $computerClass ([Guid]::Empty) '/I:T' 'CC;computer'
  Grant-Delegation 'delete computer objects in the unit and below' $sid 'DeleteChild' `
    $computerClass ([Guid]::Empty) '/I:T' 'DC;computer'

  if ($AllowDomainJoin) {
    # /I:S: inherit-only, on computer objects below the unit.
    Grant-Delegation 'write all properties of computer objects below the unit' $sid 'WriteProperty' `
      ([Guid]::Empty) $computerClass '/I:S' 'WP;;computer'
    $resetPassword = [Guid]'00299570-246d-11d0-a768-00aa006e0529'
    Grant-Delegation 'reset the password of computer objects below the unit' $sid 'ExtendedRight' `
      $resetPassword $computerClass '/I:S' 'CA;Reset Password;computer'
  } else {
    Write-Warning "Without -AllowDomainJoin, $principal cannot complete a domain join in $OuDistinguishedName; join hosts with another account, or run again with -AllowDomainJoin."
  }
}

# ---------------------------------------------------------------------------
# 6. What happened.

Write-Summary
